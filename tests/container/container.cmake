morvek_test(archive_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive_test.cpp LIBS morvek_container)
morvek_test(parse_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/parse_test.cpp LIBS morvek_container)
morvek_test(archive_window_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive_window_test.cpp LIBS morvek_container)
morvek_test(pieces_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pieces_test.cpp LIBS morvek_container)
