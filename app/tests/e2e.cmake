# End to end: the program started as scripts/run starts it, driven through its window on a private Xvfb
# (python3, xdotool, headless Chromium); screenshots of each step go to build/e2e/.
add_test(NAME app_e2e_tests
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/e2e/e2e_test.py
                 --program $<TARGET_FILE:desk-cast-host> --out ${CMAKE_BINARY_DIR}/e2e)
set_tests_properties(app_e2e_tests PROPERTIES TIMEOUT 900 LABELS e2e)
