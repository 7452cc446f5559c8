# GUI toolkit: layout and painting of a window-sized tree, offscreen.
add_executable(gui_bench ${CMAKE_CURRENT_SOURCE_DIR}/gui_bench.cpp)
target_link_libraries(gui_bench PRIVATE dc_gui)
