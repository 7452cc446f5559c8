# The video processor (BGRA to NV12 by libyuv, which lives inside libtg_owt).
find_package(tg_owt REQUIRED)
target_sources(dc_gfx PRIVATE ${CMAKE_CURRENT_LIST_DIR}/video_processor.cpp)
target_link_libraries(dc_gfx PUBLIC tg_owt::tg_owt tg_owt::libyuv)
