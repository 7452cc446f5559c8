dc_add_test(NAME app_p2p_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_rules_test.cpp ${CMAKE_CURRENT_LIST_DIR}/p2p_signal_test.cpp
  LIBS dc_app_test_support)
dc_add_test(NAME app_p2p_media_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_media_test.cpp
  LIBS dc_app_test_support dc_rtc_testkit
  TIMEOUT 600)
dc_add_test(NAME app_p2p_server_path_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_server_path_test.cpp ${PROJECT_SOURCE_DIR}/rtc/livekit/tests/lk_server.cpp
  LIBS dc_app_test_support dc_rtc_testkit dc_livekit
  TIMEOUT 600)
target_compile_definitions(app_p2p_server_path_tests PRIVATE DC_SOURCE_TREE="${PROJECT_SOURCE_DIR}")
