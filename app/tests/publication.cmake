# The publication: pure rules, and whole publications against testbed/lk, Xvfb and PulseAudio.
dc_add_test(NAME app_publication_unit_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/publication_unit_test.cpp
  LIBS dc_app)
dc_add_test(NAME app_publication_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/publication_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/publication_support.cpp
    ${PROJECT_SOURCE_DIR}/rtc/livekit/tests/lk_server.cpp
  LIBS dc_app dc_capture_testing
  TIMEOUT 600)
target_compile_definitions(app_publication_tests PRIVATE DC_SOURCE_TREE="${PROJECT_SOURCE_DIR}")
add_dependencies(app_publication_tests capture_tone)
