dc_add_test(NAME app_p2p_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_rules_test.cpp ${CMAKE_CURRENT_LIST_DIR}/p2p_signal_test.cpp
  LIBS dc_app_test_support)
dc_add_test(NAME app_p2p_media_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_media_test.cpp
  LIBS dc_app_test_support dc_rtc_testkit
  TIMEOUT 600)
