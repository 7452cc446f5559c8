# The Qt shell: the join sound through PulseAudio's simple API.
find_package(PkgConfig REQUIRED)
pkg_check_modules(DC_PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
target_link_libraries(dc_app PUBLIC PkgConfig::DC_PULSE_SIMPLE)
