add_library(dc_contact_sheet STATIC ${CMAKE_CURRENT_LIST_DIR}/contact_sheet.cpp)
target_link_libraries(dc_contact_sheet PUBLIC dc_app)
add_executable(contact_sheet ${CMAKE_CURRENT_LIST_DIR}/contact_sheet_main.cpp)
target_link_libraries(contact_sheet PRIVATE dc_contact_sheet)

dc_add_test(NAME app_views_tests
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/style_test.cpp ${CMAKE_CURRENT_LIST_DIR}/helpers_test.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/icons_test.cpp ${CMAKE_CURRENT_LIST_DIR}/contact_sheet_test.cpp
            LIBS dc_contact_sheet ENV QT_QPA_PLATFORM=offscreen)
