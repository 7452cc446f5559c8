dc_add_test(NAME app_sse_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/sse_test.cpp LIBS dc_app)
