dc_add_test(NAME app_backend_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/records_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/config_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/backend_test.cpp
  LIBS dc_app_test_support)
dc_add_test(NAME app_startup_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/dotenv_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/startup_test.cpp
  LIBS dc_app_test_support)
