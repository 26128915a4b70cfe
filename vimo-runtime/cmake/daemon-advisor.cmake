# Projects, the Kanban board, bootstrap prompts and the advisor relay run by each session's
# recorder thread.
set(VIMO_ADVISOR_SRC ${CMAKE_CURRENT_LIST_DIR}/../src/daemon)
target_sources(vimo_runtime_daemon PRIVATE
  ${VIMO_ADVISOR_SRC}/advisor_relay.cpp
  ${VIMO_ADVISOR_SRC}/relay_report.cpp
  ${VIMO_ADVISOR_SRC}/project_ref.cpp
  ${VIMO_ADVISOR_SRC}/kanban_lane.cpp
  ${VIMO_ADVISOR_SRC}/bootstrap_prompt.cpp)

set(VIMO_PROJECTS_TESTS ${CMAKE_CURRENT_LIST_DIR}/../tests/projects)
vimo_gtest(vimo_runtime_projects_tests
  SOURCES
    ${VIMO_PROJECTS_TESTS}/relay_report_test.cpp
    ${VIMO_PROJECTS_TESTS}/path_lane_prompt_test.cpp
    ${VIMO_PROJECTS_TESTS}/project_ref_test.cpp
    ${VIMO_PROJECTS_TESTS}/projects_test.cpp
    ${VIMO_PROJECTS_TESTS}/kanban_test.cpp
    ${VIMO_PROJECTS_TESTS}/bootstrap_test.cpp
    ${VIMO_PROJECTS_TESTS}/advisor_test.cpp
  LIBS vimo_runtime_daemon vimo_test_support
  DEPENDS vimod)
# The pure helpers under test live in the daemon's private headers.
target_include_directories(vimo_runtime_projects_tests PRIVATE ${VIMO_ADVISOR_SRC})
