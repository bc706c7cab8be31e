if(TARGET morvek_ref_zlib AND TARGET morvek_ref_libdeflate)
  morvek_bench(deflate_dec_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/deflate_dec_bench.cpp
               LIBS morvek_codec_deflate_dec morvek_codec_deflate_enc morvek_codec_deflate_dyn morvek_ref_zlib morvek_ref_libdeflate)
  target_include_directories(deflate_dec_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
endif()
