# Capture → pace → queue → GPU video thread on a full-screen Xvfb picture, against GStreamer.
add_executable(bench_pipeline ${CMAKE_CURRENT_SOURCE_DIR}/pipeline_bench.cpp)
target_link_libraries(bench_pipeline PRIVATE dc_app dc_capture_testing)
# The bench's picture on screen; kept out of build/bench/ itself, where every program is a benchmark.
add_executable(bench_screen_player ${CMAKE_CURRENT_SOURCE_DIR}/screen_player.cpp)
pkg_check_modules(BENCH_PLAYER_X11 REQUIRED IMPORTED_TARGET x11 xext)
target_link_libraries(bench_screen_player PRIVATE PkgConfig::BENCH_PLAYER_X11)
set_target_properties(bench_screen_player PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/helpers)
add_dependencies(bench_pipeline bench_screen_player)
