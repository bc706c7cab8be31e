morvek_test(crc32c_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/crc32c_test.cpp LIBS morvek_engine)
morvek_test(pool_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pool_test.cpp LIBS morvek_engine)
