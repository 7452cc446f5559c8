# Screens: fixtures with realistic data, the picture writer (scripts/screens) and the screens' tests.
add_library(dc_screens_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/screens_fixture.cpp)
target_link_libraries(dc_screens_fixture PUBLIC dc_app)
add_executable(screens ${CMAKE_CURRENT_LIST_DIR}/screens_main.cpp)
target_link_libraries(screens PRIVATE dc_screens_fixture)
