# The console program vimo-tui: its application library (event loop, reload, key bindings and
# prompt, drawing and pages), the program, and its suites.
add_library(vimo_tui_app
  src/tui/app/app.cpp
  src/tui/app/commands.cpp
  src/tui/app/reload.cpp
  src/tui/app/keys.cpp
  src/tui/app/draw.cpp
  src/tui/app/pages/work.cpp
  src/tui/app/pages/board.cpp
  src/tui/app/pages/mux.cpp
  src/tui/app/pages/events.cpp
  src/tui/app/pages/use.cpp
  src/tui/app/pages/projects.cpp
  src/tui/app/pages/settings.cpp
  src/tui/app/loop.cpp
)
target_include_directories(vimo_tui_app PUBLIC include PRIVATE src/tui/app)
target_link_libraries(vimo_tui_app PUBLIC vimo_tui_toolkit vimo_tui_model vimo_runtime_client fmt::fmt)

vimo_program(vimo-tui SOURCES src/bin/vimo-tui.cpp LIBS vimo_tui_app)
