# The console's terminal toolkit (cell buffer, layout, widgets, terminal back ends, keys) and
# its data model (rows, panels, timeline, UI settings), both without a terminal or a socket.
add_library(vimo_tui_toolkit
  src/tui/toolkit/buffer.cpp
  src/tui/toolkit/text.cpp
  src/tui/toolkit/layout.cpp
  src/tui/toolkit/block.cpp
  src/tui/toolkit/paragraph.cpp
  src/tui/toolkit/list.cpp
  src/tui/toolkit/terminal.cpp
  src/tui/toolkit/ansi_backend.cpp
  src/tui/toolkit/keys.cpp
  src/tui/toolkit/input_reader.cpp
)
target_include_directories(vimo_tui_toolkit PUBLIC include)
target_link_libraries(vimo_tui_toolkit PUBLIC vimo_base fmt::fmt PRIVATE vimo_terminal PkgConfig::UTF8PROC)

add_library(vimo_tui_model
  src/tui/model/rows.cpp
  src/tui/model/panels.cpp
  src/tui/model/timeline.cpp
  src/tui/model/ui_settings.cpp
)
target_include_directories(vimo_tui_model PUBLIC include)
target_link_libraries(vimo_tui_model PUBLIC vimo_base nlohmann_json::nlohmann_json fmt::fmt PRIVATE PkgConfig::UTF8PROC)

vimo_gtest(vimo_tui_toolkit_tests
  SOURCES tests/tui/layout_test.cpp tests/tui/widgets_test.cpp tests/tui/terminal_test.cpp
          tests/tui/keys_test.cpp
  LIBS vimo_tui_toolkit)

vimo_gtest(vimo_tui_model_tests
  SOURCES tests/tui/rows_test.cpp tests/tui/panels_test.cpp tests/tui/timeline_test.cpp
          tests/tui/ui_settings_test.cpp
  LIBS vimo_tui_model)

# The real terminal layer on a pseudo-terminal.
vimo_gtest(vimo_tui_ansi_tests
  SOURCES tests/tui/ansi_test.cpp
  LIBS vimo_tui_toolkit util)
