# Sign-in and saved session: the Secret Service client (the token's key is kept there).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(dc_app PUBLIC PkgConfig::LIBSECRET)
