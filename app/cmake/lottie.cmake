# Lottie frames (rlottie) and the intro animation, compiled into the program from assets/intro/intro.json.
find_package(rlottie REQUIRED)
target_link_libraries(dc_app PUBLIC rlottie::rlottie)

set(DC_INTRO_JSON ${PROJECT_SOURCE_DIR}/assets/intro/intro.json)
set(DC_INTRO_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/intro_animation.cpp)
set(DC_EMBED_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/vignette/embed_text.cmake)
add_custom_command(OUTPUT ${DC_INTRO_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${DC_INTRO_JSON} -DOUTPUT=${DC_INTRO_CPP} -DNAMESPACE=dc::vignette
          -DFUNCTION=animation -P ${DC_EMBED_SCRIPT}
  DEPENDS ${DC_INTRO_JSON} ${DC_EMBED_SCRIPT}
  COMMENT "Embedding the intro animation"
  VERBATIM)
target_sources(dc_app PRIVATE ${DC_INTRO_CPP})
