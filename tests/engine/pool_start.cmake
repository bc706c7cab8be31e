morvek_test(pool_start_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pool_start_test.cpp LIBS morvek_engine)
