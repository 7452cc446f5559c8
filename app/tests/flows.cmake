# The control's flows: start, live tick and republishing, requests and guests, account, changes while live.
dc_add_test(NAME app_flows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flows_start_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/flows_live_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/flows_sources_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/flows_boot_test.cpp
  LIBS dc_app)

# The same flows against the test backend on loopback.
dc_add_test(NAME app_flows_backend_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flows_backend_test.cpp
  LIBS dc_app_test_support
  TIMEOUT 180)

# The real collaborators against local parties.
dc_add_test(NAME app_flows_ports_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flows_ports_test.cpp
  LIBS dc_app_test_support
  TIMEOUT 180)
