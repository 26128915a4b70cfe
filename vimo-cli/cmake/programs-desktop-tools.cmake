# The project and system tools: vimo-projects, vimo-system.
get_filename_component(VIMO_DESKTOP_TOOLS_DIR ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(VIMO_DESKTOP_TOOLS_SRC ${VIMO_DESKTOP_TOOLS_DIR}/src/desktop_tools)
set(VIMO_DESKTOP_TOOLS_TESTS ${VIMO_DESKTOP_TOOLS_DIR}/tests/desktop_tools)

add_library(vimo_desktop_tools
  ${VIMO_DESKTOP_TOOLS_SRC}/projects_tool.cpp
  ${VIMO_DESKTOP_TOOLS_SRC}/system_tool.cpp
)
target_include_directories(vimo_desktop_tools PUBLIC ${VIMO_DESKTOP_TOOLS_DIR}/src)
target_link_libraries(vimo_desktop_tools PUBLIC vimo_cli vimo_settings vimo_base)

foreach(tool projects system)
  vimo_program(vimo-${tool} SOURCES ${VIMO_DESKTOP_TOOLS_DIR}/src/bin/vimo-${tool}.cpp LIBS vimo_desktop_tools)
endforeach()

vimo_gtest(vimo_desktop_tools_tests
  SOURCES ${VIMO_DESKTOP_TOOLS_TESTS}/projects_tool_test.cpp ${VIMO_DESKTOP_TOOLS_TESTS}/system_tool_test.cpp
  LIBS vimo_desktop_tools vimo_test_support
  DEPENDS vimo-projects vimo-system fake-desktop)

# The one test on the fixed /tmp/vimo-ipc: it holds the lock of every test that uses those
# places, under both names in use.
add_executable(vimo_desktop_tools_tmp_ipc_tests ${VIMO_DESKTOP_TOOLS_TESTS}/system_fixed_path_test.cpp)
target_link_libraries(vimo_desktop_tools_tmp_ipc_tests PRIVATE vimo_cli vimo_test_support GTest::gtest GTest::gtest_main)
target_include_directories(vimo_desktop_tools_tmp_ipc_tests PRIVATE ${VIMO_DESKTOP_TOOLS_DIR}/tests)
set_target_properties(vimo_desktop_tools_tmp_ipc_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VIMO_TESTS_DIR})
add_dependencies(vimo_desktop_tools_tmp_ipc_tests vimo-system fake-desktop)
add_test(NAME vimo_desktop_tools_tmp_ipc_tests.SystemFixedPath COMMAND vimo_desktop_tools_tmp_ipc_tests)
set_tests_properties(vimo_desktop_tools_tmp_ipc_tests.SystemFixedPath PROPERTIES
  TIMEOUT 60 RESOURCE_LOCK "vimo_tmp_ipc;${VIMO_SHARED_TMP_LOCK}" ENVIRONMENT "VIMO_BIN_DIR=${VIMO_BIN_DIR}"
  ENVIRONMENT_MODIFICATION "${VIMO_TEST_MARK}"
  FIXTURES_REQUIRED vimo_daemons_ended)
