morvek_test(fuzz_regressions_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_regressions_test.cpp
            ${PROJECT_SOURCE_DIR}/fuzz/oracles.cpp LIBS morvek_container)
target_include_directories(fuzz_regressions_test PRIVATE ${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_SOURCE_DIR}/tests/support)
# Saved inputs of the dynamic-Huffman round trip replay only where its target builds.
if(EXISTS ${PROJECT_SOURCE_DIR}/src/codecs/deflate_dyn.cpp AND TARGET morvek_ref_zlib)
  target_compile_definitions(fuzz_regressions_test PRIVATE MORVEK_FUZZ_DEFLATE_DYN)
  target_link_libraries(fuzz_regressions_test PRIVATE morvek_ref_zlib)
endif()
