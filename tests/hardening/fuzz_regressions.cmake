morvek_test(fuzz_regressions_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_regressions_test.cpp LIBS morvek_container)
target_include_directories(fuzz_regressions_test PRIVATE ${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_SOURCE_DIR}/tests/support)
