# Session spawning, control, screen reading, output recording and transcripts.
set(VIMO_SESSIONS_SRC ${CMAKE_CURRENT_LIST_DIR}/../src/daemon)
target_sources(vimo_runtime_daemon PRIVATE
  ${VIMO_SESSIONS_SRC}/live_session.cpp
  ${VIMO_SESSIONS_SRC}/session_input.cpp
  ${VIMO_SESSIONS_SRC}/session_stop.cpp
  ${VIMO_SESSIONS_SRC}/output_channel.cpp
  ${VIMO_SESSIONS_SRC}/recorder.cpp
  ${VIMO_SESSIONS_SRC}/recorder_requests.cpp
  ${VIMO_SESSIONS_SRC}/recorder_output.cpp
  ${VIMO_SESSIONS_SRC}/recorder_drain.cpp
  ${VIMO_SESSIONS_SRC}/held_records.cpp
  ${VIMO_SESSIONS_SRC}/held_view.cpp
  ${VIMO_SESSIONS_SRC}/session_env.cpp
  ${VIMO_SESSIONS_SRC}/screen_text.cpp
)

set(VIMO_SESSIONS_TESTS ${CMAKE_CURRENT_LIST_DIR}/../tests/sessions)
vimo_gtest(vimo_runtime_sessions_tests
  SOURCES
    ${VIMO_SESSIONS_TESTS}/units_test.cpp
    ${VIMO_SESSIONS_TESTS}/spawn_test.cpp
    ${VIMO_SESSIONS_TESTS}/control_test.cpp
    ${VIMO_SESSIONS_TESTS}/read_test.cpp
    ${VIMO_SESSIONS_TESTS}/recording_test.cpp
    ${VIMO_SESSIONS_TESTS}/store_trouble_test.cpp
    ${VIMO_SESSIONS_TESTS}/writer_test.cpp
    ${VIMO_SESSIONS_TESTS}/transcript_readings_test.cpp
  LIBS vimo_runtime_daemon vimo_test_support
  DEPENDS vimod)
target_include_directories(vimo_runtime_sessions_tests PRIVATE ${VIMO_SESSIONS_SRC} ${CMAKE_CURRENT_LIST_DIR}/../tests)

# Heavy tests on a loaded machine have caps further out than the suite's, above their own: a
# dozen sessions of about 20 MB each through their terminals into the store; a burst to the
# log's restart length beside two clients that search for seconds each; five sends of 14 MiB
# answered while the store is held, each waiting out its bound, then the stop's own waits and
# a 70 MiB spool written and applied. The tests are known only once discovered, so the caps
# are set from a file read after the discovered list.
set(VIMO_SESSIONS_CAPS ${CMAKE_CURRENT_BINARY_DIR}/vimo_runtime_sessions_tests_caps.cmake)
file(WRITE ${VIMO_SESSIONS_CAPS} [[
foreach(capped
    "SessionsTest.ShutdownStoresEveryByteADozenFloodingSessionsRead=600"
    "WriterTest.OutputIsStoredWhileEachOfTwoClientsSearchesIsUnderWay=300"
    "WriterTest.SendsAnsweredOkWhileTheStoreIsHeldSurviveAStopWhateverTheirSize=420")
  string(REPLACE "=" ";" capped ${capped})
  list(GET capped 0 heavy)
  list(GET capped 1 cap)
  list(FIND vimo_runtime_sessions_tests_TESTS vimo_runtime_sessions_tests.${heavy} found)
  if(NOT found EQUAL -1)
    set_tests_properties(vimo_runtime_sessions_tests.${heavy} PROPERTIES TIMEOUT ${cap})
  endif()
endforeach()
]])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${VIMO_SESSIONS_CAPS})

# vimod with failures made to happen where the recording and dispatch tests ask for them.
vimo_test_tool(vimod-with-faults SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tools/vimod_with_faults.cpp
  LIBS vimo_runtime_daemon)
target_include_directories(vimod-with-faults PRIVATE ${VIMO_SESSIONS_SRC})
add_dependencies(vimo_runtime_sessions_tests vimod-with-faults)
add_dependencies(vimo_runtime_daemon_tests vimod-with-faults)
