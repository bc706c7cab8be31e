morvek_test(contract_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/contract_test.cpp LIBS morvek_engine)
