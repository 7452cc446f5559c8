# Publishing pipeline, preview, pause image and test pattern: libyuv and the I420 buffers of libwebrtc.
find_package(tg_owt REQUIRED)
target_link_libraries(dc_app PUBLIC tg_owt::tg_owt)
foreach(dep dc_gfx dc_capture dc_encoder dc_rtc)
  if(TARGET ${dep})
    target_link_libraries(dc_app PUBLIC ${dep})
  endif()
endforeach()
