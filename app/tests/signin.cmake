# Sign-in, saved session and update check.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(dc_app PUBLIC PkgConfig::LIBSECRET OpenSSL::Crypto)

dc_add_test(NAME auth_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_test.cpp
  LIBS dc_app)
dc_add_test(NAME updater_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_test.cpp
  LIBS dc_app)
