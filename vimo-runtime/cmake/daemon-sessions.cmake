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
  DEPENDS vimod
  # Heavy on a loaded machine, each above its own waits: a dozen sessions of about 20 MB each
  # through their terminals into the store; a burst to the log's restart length beside two
  # clients that search for seconds each; five sends of 14 MiB answered while the store is
  # held, each waiting out its bound, then the stop's own waits and a 70 MiB spool.
  CAPS
    "SessionsTest.ShutdownStoresEveryByteADozenFloodingSessionsRead=600"
    "WriterTest.OutputIsStoredWhileEachOfTwoClientsSearchesIsUnderWay=300"
    "WriterTest.SendsAnsweredOkWhileTheStoreIsHeldSurviveAStopWhateverTheirSize=420")
target_include_directories(vimo_runtime_sessions_tests PRIVATE ${VIMO_SESSIONS_SRC} ${CMAKE_CURRENT_LIST_DIR}/../tests)


# vimod with failures made to happen where the recording and dispatch tests ask for them.
vimo_test_tool(vimod-with-faults SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tools/vimod_with_faults.cpp
  LIBS vimo_runtime_daemon)
target_include_directories(vimod-with-faults PRIVATE ${VIMO_SESSIONS_SRC})
add_dependencies(vimo_runtime_sessions_tests vimod-with-faults)
add_dependencies(vimo_runtime_daemon_tests vimod-with-faults)
