# A publication's start (to the first picture testbed/lk decodes) and its stop, on the GPU path.
if(TARGET GTest::gtest)
  add_executable(publication_bench publication_bench.cpp
    ${PROJECT_SOURCE_DIR}/app/tests/publication_support.cpp ${PROJECT_SOURCE_DIR}/rtc/livekit/tests/lk_server.cpp)
  target_link_libraries(publication_bench PRIVATE dc_app dc_capture_testing GTest::gtest)
  target_compile_definitions(publication_bench PRIVATE DC_SOURCE_TREE="${PROJECT_SOURCE_DIR}")
endif()
