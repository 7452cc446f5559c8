# Capture → pace → queue → GPU video thread on a full-screen Xvfb picture, against GStreamer.
add_executable(bench_pipeline ${CMAKE_CURRENT_SOURCE_DIR}/pipeline_bench.cpp)
target_link_libraries(bench_pipeline PRIVATE dc_app dc_capture_testing)
