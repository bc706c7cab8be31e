morvek_test(big_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/big_file_test.cpp LIBS morvek_core)
