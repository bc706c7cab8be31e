morvek_test(processors_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/processors_test.cpp LIBS morvek_engine)
