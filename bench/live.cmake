# The real program live on a private screen against GStreamer and Chromium (bench/end_to_end.py): a script
# that scripts/bench runs from build/bench/ like the compiled benchmarks.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/bench_end_to_end
     "#!/bin/sh\nexec /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/end_to_end.py --program ${CMAKE_BINARY_DIR}/app/desk-cast-host --player ${CMAKE_CURRENT_BINARY_DIR}/helpers/bench_screen_player \"$@\"\n")
file(CHMOD ${CMAKE_CURRENT_BINARY_DIR}/bench_end_to_end PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
