morvek_test(damage_test BINARY SOURCES ${CMAKE_CURRENT_LIST_DIR}/damage_test.cpp LIBS morvek_core)
