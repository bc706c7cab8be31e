if(TARGET morvek_ref_snappy)
  morvek_bench(snappy_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/snappy_bench.cpp
               LIBS morvek_codec_snappy morvek_ref_snappy)
endif()
