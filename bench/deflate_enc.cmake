if(TARGET morvek_ref_zlib AND TARGET morvek_ref_libdeflate)
  morvek_bench(deflate_enc_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/deflate_enc_bench.cpp
               LIBS morvek_codec_deflate_enc morvek_ref_zlib morvek_ref_libdeflate)
endif()
