# Sign-in, saved session and update check.
dc_add_test(NAME auth_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_test.cpp
  LIBS dc_app)
dc_add_test(NAME updater_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_test.cpp
  LIBS dc_app_test_support)
# A real headless Chromium signs in against the testbed backend.
dc_add_test(NAME signin_browser_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signin_flow_test.cpp
  LIBS dc_app_test_support)

# The saved session against a real Secret Service (a private bus with a GNOME keyring), and once more
# where no Secret Service answers.
add_executable(session_tests ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp)
target_link_libraries(session_tests PRIVATE dc_app GTest::gtest GTest::gtest_main)
add_test(NAME session_tests
  COMMAND ${PROJECT_SOURCE_DIR}/testbed/keyring/run-with-keyring $<TARGET_FILE:session_tests>
          --gtest_brief=1 --gtest_filter=-NoSecretService.*
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
add_test(NAME session_without_keyring_tests
  COMMAND session_tests --gtest_brief=1 --gtest_filter=NoSecretService.*
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(session_tests session_without_keyring_tests PROPERTIES TIMEOUT 120)
set_tests_properties(session_without_keyring_tests PROPERTIES
  ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/dc-no-bus;DISPLAY=")
