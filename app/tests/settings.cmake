dc_add_test(NAME app_settings_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp ${CMAKE_CURRENT_LIST_DIR}/quality_test.cpp
            LIBS dc_app)
dc_add_test(NAME app_quality_fetch_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/quality_fetch_test.cpp LIBS dc_app_test_support)
