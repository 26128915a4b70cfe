# Workflow runs, dispatch runs and the agent sessions they start.
set(VIMO_WORKFLOWS_SRC ${CMAKE_CURRENT_LIST_DIR}/../src/daemon/workflows)
target_sources(vimo_runtime_daemon PRIVATE
  ${VIMO_WORKFLOWS_SRC}/run_texts.cpp
  ${VIMO_WORKFLOWS_SRC}/agent_definition.cpp
  ${VIMO_WORKFLOWS_SRC}/phase_files.cpp
  ${VIMO_WORKFLOWS_SRC}/run_lookup.cpp
  ${VIMO_WORKFLOWS_SRC}/dispatch_record.cpp
  ${VIMO_WORKFLOWS_SRC}/dispatch_run.cpp)

set(VIMO_WORKFLOWS_TESTS ${CMAKE_CURRENT_LIST_DIR}/../tests/workflows)
vimo_gtest(vimo_runtime_workflows_tests
  SOURCES
    ${VIMO_WORKFLOWS_TESTS}/run_texts_test.cpp
    ${VIMO_WORKFLOWS_TESTS}/phase_files_test.cpp
    ${VIMO_WORKFLOWS_TESTS}/dispatch_record_test.cpp
    ${VIMO_WORKFLOWS_TESTS}/workflow_runs_test.cpp
    ${VIMO_WORKFLOWS_TESTS}/dispatch_runs_test.cpp
  LIBS vimo_runtime_daemon vimo_test_support
  DEPENDS vimod)
target_include_directories(vimo_runtime_workflows_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../src/daemon ${CMAKE_CURRENT_LIST_DIR}/../tests)
add_dependencies(vimo_runtime_workflows_tests vimod-with-faults)
