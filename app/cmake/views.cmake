# Views, styles, icons and built-in images: the GUI toolkit and the pictures and sound in assets/.
target_link_libraries(dc_app PUBLIC dc_gui)
set(DC_ASSET_FILES logo.rgba mascot_head.rgba join.wav)
set(DC_ASSET_PATHS "")
set(DC_ASSET_HASH "")
foreach(f ${DC_ASSET_FILES})
  list(APPEND DC_ASSET_PATHS ${PROJECT_SOURCE_DIR}/assets/${f})
  file(MD5 ${PROJECT_SOURCE_DIR}/assets/${f} h)
  string(APPEND DC_ASSET_HASH ${h})
endforeach()
# The assembler reads the files itself: rebuild (and miss the compiler cache) whenever one changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DC_ASSET_PATHS})
string(MD5 DC_ASSET_HASH "${DC_ASSET_HASH}")
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/views/assets.cpp PROPERTIES
  OBJECT_DEPENDS "${DC_ASSET_PATHS}"
  COMPILE_DEFINITIONS "DC_ASSETS_DIR=\"${PROJECT_SOURCE_DIR}/assets\";DC_ASSETS_HASH=\"${DC_ASSET_HASH}\"")
