# The publication while live: load monitor rules, and live operations against testbed/lk, Xvfb and PulseAudio.
dc_add_test(NAME app_load_monitor_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/load_monitor_test.cpp
  LIBS dc_app)
dc_add_test(NAME app_live_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/live_test.cpp
    ${PROJECT_SOURCE_DIR}/rtc/livekit/tests/lk_server.cpp
  LIBS dc_app dc_capture_testing
  TIMEOUT 900)
target_compile_definitions(app_live_tests PRIVATE DC_SOURCE_TREE="${PROJECT_SOURCE_DIR}")
add_dependencies(app_live_tests capture_tone)
dc_add_test(NAME app_live_unit_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/live_unit_test.cpp
  LIBS dc_app)
