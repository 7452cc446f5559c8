# The publication: the LiveKit room client.
if(TARGET dc_livekit)
  target_link_libraries(dc_app PUBLIC dc_livekit)
endif()
