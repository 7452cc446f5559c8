# Lottie worker pool (with a fake player and with rlottie), the intro animation and the vignette.
dc_add_test(NAME lottie_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/lottie_pool_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/intro_animation_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vignette_test.cpp
  LIBS dc_app
  ENV "DC_LOTTIE_STRIP=$<TARGET_FILE:lottie-strip>")
add_dependencies(lottie_tests lottie-strip)

# Writes a PNG strip of an animation's frames (scripts/lottie-strip runs it).
add_executable(lottie-strip ${CMAKE_CURRENT_LIST_DIR}/tools/lottie_strip.cpp)
target_link_libraries(lottie-strip PRIVATE dc_app)
