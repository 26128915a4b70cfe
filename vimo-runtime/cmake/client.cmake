# The runtime client library: profile paths, the wire protocol, the blocking client and the
# session target resolver that the daemon and the clients with a store of their own share.
# Every client program links it, so it must never pull in SQLite.
get_filename_component(VIMO_RUNTIME_DIR ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
add_library(vimo_runtime_client
  ${VIMO_RUNTIME_DIR}/src/profile/profile.cpp
  ${VIMO_RUNTIME_DIR}/src/profile/stale_socket.cpp
  ${VIMO_RUNTIME_DIR}/src/protocol/frame.cpp
  ${VIMO_RUNTIME_DIR}/src/protocol/fd_transport.cpp
  ${VIMO_RUNTIME_DIR}/src/protocol/envelope.cpp
  ${VIMO_RUNTIME_DIR}/src/client/connect.cpp
  ${VIMO_RUNTIME_DIR}/src/client/client.cpp
  ${VIMO_RUNTIME_DIR}/src/client/start_daemon.cpp
  ${VIMO_RUNTIME_DIR}/src/target/target.cpp
)
target_include_directories(vimo_runtime_client PUBLIC ${VIMO_RUNTIME_DIR}/include PRIVATE ${VIMO_RUNTIME_DIR}/src)
target_link_libraries(vimo_runtime_client PUBLIC vimo_base vimo_settings fmt::fmt)

# Test tools, also used by the integration tests and by reviewers.
set(VIMO_RUNTIME_TOOLS ${VIMO_RUNTIME_DIR}/tools)
vimo_test_tool(paths-probe SOURCES ${VIMO_RUNTIME_TOOLS}/paths_probe.cpp LIBS vimo_runtime_client)
vimo_test_tool(atomic-json SOURCES ${VIMO_RUNTIME_TOOLS}/atomic_json.cpp LIBS vimo_settings)
vimo_test_tool(runtime-call SOURCES ${VIMO_RUNTIME_TOOLS}/runtime_call.cpp LIBS vimo_runtime_client)
vimo_test_tool(fake-vimod SOURCES ${VIMO_RUNTIME_TOOLS}/fake_vimod.cpp LIBS vimo_runtime_client vimo_frame_server)

set(VIMO_CLIENT_TESTS ${VIMO_RUNTIME_DIR}/tests/client)
vimo_gtest(vimo_runtime_client_tests
  SOURCES ${VIMO_CLIENT_TESTS}/profile_test.cpp ${VIMO_CLIENT_TESTS}/protocol_test.cpp
          ${VIMO_CLIENT_TESTS}/client_test.cpp ${VIMO_CLIENT_TESTS}/start_daemon_test.cpp
          ${VIMO_CLIENT_TESTS}/tools_test.cpp ${VIMO_CLIENT_TESTS}/target_test.cpp
  LIBS vimo_runtime_client vimo_test_support
  DEPENDS paths-probe atomic-json runtime-call fake-vimod)
