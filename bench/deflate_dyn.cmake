if(TARGET morvek_ref_libdeflate)
  morvek_bench(deflate_dyn_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/deflate_dyn_bench.cpp
               LIBS morvek_codec_deflate_dyn morvek_ref_libdeflate)
endif()
