dc_add_test(NAME app_sse_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/sse_test.cpp LIBS dc_app)
dc_add_test(NAME app_event_stream_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/events_test.cpp LIBS dc_app_test_support)
