# The runtime store. Everything that needs SQLite lives in this one library, so client
# programs never link it.
set(VIMO_DB_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
add_library(vimo_runtime_db
  ${VIMO_DB_DIR}/src/db/sqlite.cpp
  ${VIMO_DB_DIR}/src/db/records.cpp
  ${VIMO_DB_DIR}/src/db/runtime_db.cpp
  ${VIMO_DB_DIR}/src/db/sessions.cpp
  ${VIMO_DB_DIR}/src/db/events_projects.cpp
  ${VIMO_DB_DIR}/src/db/kanban_workflows.cpp
)
target_include_directories(vimo_runtime_db PUBLIC ${VIMO_DB_DIR}/include)
target_link_libraries(vimo_runtime_db PUBLIC vimo_base Threads::Threads PRIVATE PkgConfig::SQLITE3)

vimo_test_tool(store-probe SOURCES ${VIMO_DB_DIR}/tools/store_probe.cpp LIBS vimo_runtime_db)

vimo_gtest(vimo_runtime_db_tests
  SOURCES
    ${VIMO_DB_DIR}/tests/db/open_migrate_test.cpp
    ${VIMO_DB_DIR}/tests/db/sessions_test.cpp
    ${VIMO_DB_DIR}/tests/db/transcripts_test.cpp
    ${VIMO_DB_DIR}/tests/db/events_projects_test.cpp
    ${VIMO_DB_DIR}/tests/db/kanban_workflows_test.cpp
    ${VIMO_DB_DIR}/tests/db/store_probe_test.cpp
    ${VIMO_DB_DIR}/tests/db/sqlite_test.cpp
  LIBS vimo_runtime_db PkgConfig::SQLITE3 vimo_test_support
  DEPENDS store-probe)
