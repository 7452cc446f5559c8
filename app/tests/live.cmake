# The publication while live: load monitor rules, and live operations against testbed/lk, Xvfb and PulseAudio.
dc_add_test(NAME app_load_monitor_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/load_monitor_test.cpp
  LIBS dc_app)
