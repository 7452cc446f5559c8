dc_add_test(NAME app_pipeline_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/pacing_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/preview_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/pause_image_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_pattern_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/frames_test.cpp
  LIBS dc_app)
dc_add_test(NAME app_video_thread_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/gpu_video_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/cpu_video_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/gpu_pipeline_test.cpp
  LIBS dc_app)
dc_add_test(NAME app_preview_capture_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/preview_capture_test.cpp
  LIBS dc_app dc_capture_testing
  TIMEOUT 240)
dc_add_test(NAME app_room_sources_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/room_sources_test.cpp
  LIBS dc_app)
