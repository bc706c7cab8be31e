morvek_test(files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_test.cpp LIBS morvek_platform)
morvek_test(big_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/big_file_test.cpp LIBS morvek_platform)
morvek_test(processors_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/processors_test.cpp LIBS morvek_platform)
morvek_test(memory_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_test.cpp LIBS morvek_platform)
