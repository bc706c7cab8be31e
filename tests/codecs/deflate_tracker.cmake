if(TARGET morvek_ref_zlib AND TARGET morvek_ref_libdeflate)
  morvek_test(deflate_tracker_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/deflate_tracker_test.cpp
              LIBS morvek_codec_deflate_dyn morvek_codec_deflate_enc morvek_codec_deflate_dec morvek_ref_zlib
                   morvek_ref_libdeflate)
endif()
