if(TARGET morvek_ref_lz4)
  morvek_bench(lz4_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/lz4_bench.cpp LIBS morvek_codec_lz4 morvek_ref_lz4)
endif()
