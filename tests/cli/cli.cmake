morvek_test(cli_test BINARY SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp LIBS morvek_core)
morvek_test(files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_test.cpp LIBS morvek_core)
morvek_test(stream_test BINARY SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_test.cpp LIBS morvek_core)
morvek_test(progress_test BINARY SOURCES ${CMAKE_CURRENT_LIST_DIR}/progress_test.cpp LIBS morvek_core util)
