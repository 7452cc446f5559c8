# The control's flows: start, live tick and republishing, requests and guests, account, changes while live.
dc_add_test(NAME app_flows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flows_start_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/flows_live_test.cpp
  LIBS dc_app)
