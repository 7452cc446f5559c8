# Intro animation frames drawn through the Lottie pool (rlottie) at the vignette's sizes.
add_executable(lottie_bench ${CMAKE_CURRENT_LIST_DIR}/lottie_bench.cpp)
target_link_libraries(lottie_bench PRIVATE dc_app)
