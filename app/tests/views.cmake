dc_add_test(NAME app_views_tests
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/style_test.cpp ${CMAKE_CURRENT_LIST_DIR}/helpers_test.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/icons_test.cpp
            LIBS dc_app ENV QT_QPA_PLATFORM=offscreen)
