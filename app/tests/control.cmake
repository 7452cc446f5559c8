# Application control: the update loop, subscriptions and post-step (no display), and the Qt shell.
dc_add_test(NAME app_control_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/control_update_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/control_view_state_test.cpp
  LIBS dc_app)

# The shell with real windows: offscreen, and under the private Xvfb (skipped when no display is exported).
dc_add_test(NAME app_shell_offscreen_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_test.cpp
  LIBS dc_app
  ENV "QT_QPA_PLATFORM=offscreen"
  TIMEOUT 180)
add_test(NAME app_shell_xvfb_tests COMMAND app_shell_offscreen_tests --gtest_brief=1
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(app_shell_xvfb_tests PROPERTIES TIMEOUT 180
  ENVIRONMENT "QT_QPA_PLATFORM=xcb;DC_SOURCE_DIR=${PROJECT_SOURCE_DIR}")

# The join sound on the PulseAudio service and the event stream against the testbed backend.
dc_add_test(NAME app_shell_services_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_services_test.cpp
  LIBS dc_app_test_support
  TIMEOUT 180)
