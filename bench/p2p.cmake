# Direct viewers: host CPU per added pass-through viewer against one libwebrtc encode per viewer.
add_executable(bench_p2p_direct_viewers ${CMAKE_CURRENT_LIST_DIR}/p2p_direct_viewers.cpp)
target_link_libraries(bench_p2p_direct_viewers PRIVATE dc_app dc_rtc_testkit)
