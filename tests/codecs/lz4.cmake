morvek_test(lz4_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lz4_test.cpp LIBS morvek_codec_lz4)
if(TARGET morvek_ref_lz4)
  morvek_test(lz4_interop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lz4_interop_test.cpp
              LIBS morvek_codec_lz4 morvek_ref_lz4)
endif()
