# Spawn planning and the pure pieces of request handling: payload conventions and the agent
# spawn payloads.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH VIMO_SPAWN_ROOT)
add_library(vimo_runtime_spawn
  ${VIMO_SPAWN_ROOT}/src/spawn/request.cpp
  ${VIMO_SPAWN_ROOT}/src/spawn/plan.cpp
  ${VIMO_SPAWN_ROOT}/src/daemon/payload.cpp
  ${VIMO_SPAWN_ROOT}/src/daemon/agent_payloads.cpp
)
# The request pieces' headers are the daemon's own, beside its other sources.
target_include_directories(vimo_runtime_spawn PUBLIC ${VIMO_SPAWN_ROOT}/include PRIVATE ${VIMO_SPAWN_ROOT}/src/daemon)
target_link_libraries(vimo_runtime_spawn PUBLIC vimo_base PRIVATE PkgConfig::UTF8PROC)

vimo_gtest(vimo_runtime_spawn_tests
  SOURCES
    ${VIMO_SPAWN_ROOT}/tests/spawn/request_test.cpp
    ${VIMO_SPAWN_ROOT}/tests/spawn/plan_test.cpp
    ${VIMO_SPAWN_ROOT}/tests/spawn/payload_test.cpp
    ${VIMO_SPAWN_ROOT}/tests/spawn/agent_payloads_test.cpp
  LIBS vimo_runtime_spawn)
target_include_directories(vimo_runtime_spawn_tests PRIVATE ${VIMO_SPAWN_ROOT}/src/daemon)
