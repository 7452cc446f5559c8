# The control's flows: start, live tick and republishing, requests and guests, account, changes while live.
dc_add_test(NAME app_flows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flows_start_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/flows_live_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/flows_sources_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/flows_boot_test.cpp
  LIBS dc_app)

# The same flows against the test backend on loopback.
dc_add_test(NAME app_flows_backend_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flows_backend_test.cpp
  LIBS dc_app_test_support
  TIMEOUT 180)

# The real collaborators against local parties.
dc_add_test(NAME app_flows_ports_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flows_ports_test.cpp
  LIBS dc_app_test_support
  TIMEOUT 180)

# The whole broadcast with the real collaborators: Xvfb, testbed/backend, testbed/lk, headless Chromium viewers.
dc_add_test(NAME app_flows_media_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flows_media_test.cpp ${PROJECT_SOURCE_DIR}/rtc/livekit/tests/lk_server.cpp
  LIBS dc_app_test_support dc_capture_testing
  TIMEOUT 600)
target_compile_definitions(app_flows_media_tests PRIVATE DC_SOURCE_TREE="${PROJECT_SOURCE_DIR}")

# The source lists from a private Xvfb with two RandR monitors and the capture tests' windows.
find_package(PkgConfig REQUIRED)
pkg_check_modules(DC_FLOWS_X11 REQUIRED IMPORTED_TARGET x11 xrandr)
dc_add_test(NAME app_flows_sources_xvfb_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flows_sources_xvfb_test.cpp
  LIBS dc_app dc_capture_testing PkgConfig::DC_FLOWS_X11
  TIMEOUT 180)
add_dependencies(app_flows_sources_xvfb_tests capture_test_window)

# The start-up window and the main window on the services' X server, with the window icon.
dc_add_test(NAME app_flows_window_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flows_window_test.cpp
  LIBS dc_app PkgConfig::DC_FLOWS_X11
  ENV QT_QPA_PLATFORM=xcb
  TIMEOUT 180)

# The browser sign-in from the control with a headless Chromium; the session's key in a private keyring.
add_executable(app_flows_signin_tests ${CMAKE_CURRENT_LIST_DIR}/flows_signin_test.cpp)
target_link_libraries(app_flows_signin_tests PRIVATE dc_app_test_support GTest::gtest GTest::gtest_main)
add_test(NAME app_flows_signin_tests
  COMMAND ${PROJECT_SOURCE_DIR}/testbed/keyring/run-with-keyring $<TARGET_FILE:app_flows_signin_tests> --gtest_brief=1
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(app_flows_signin_tests PROPERTIES TIMEOUT 180
  ENVIRONMENT "DC_SOURCE_DIR=${PROJECT_SOURCE_DIR};DC_BINARY_DIR=${PROJECT_BINARY_DIR}")
