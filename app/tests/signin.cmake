# Sign-in, saved session and update check.
dc_add_test(NAME auth_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_test.cpp
  LIBS dc_app)
dc_add_test(NAME updater_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_test.cpp
  LIBS dc_app)
