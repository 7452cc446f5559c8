# Screens: fixtures with realistic data, the picture writer (scripts/screens) and the screens' tests.
add_library(dc_screens_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/screens_fixture.cpp)
target_link_libraries(dc_screens_fixture PUBLIC dc_app)
add_executable(screens ${CMAKE_CURRENT_LIST_DIR}/screens_main.cpp)
target_link_libraries(screens PRIVATE dc_screens_fixture)

dc_add_test(NAME app_screens_tests
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/screens_values_test.cpp ${CMAKE_CURRENT_LIST_DIR}/screens_tree_test.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/screens_change_test.cpp ${CMAKE_CURRENT_LIST_DIR}/screens_shell_test.cpp
            LIBS dc_screens_fixture ENV QT_QPA_PLATFORM=offscreen)

# Pointer clicks through XTest on the window drawn under the test Xvfb (skipped without a display).
find_package(PkgConfig REQUIRED)
pkg_check_modules(DC_SCREENS_XTST REQUIRED IMPORTED_TARGET x11 xtst)
dc_add_test(NAME app_screens_xvfb_tests
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/screens_xvfb_test.cpp
            LIBS dc_screens_fixture PkgConfig::DC_SCREENS_XTST
            ENV QT_QPA_PLATFORM=xcb)
