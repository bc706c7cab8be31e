morvek_test(snappy_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/snappy_test.cpp LIBS morvek_codec_snappy)
if(TARGET morvek_ref_snappy)
  morvek_test(snappy_interop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/snappy_interop_test.cpp
              LIBS morvek_codec_snappy morvek_ref_snappy)
endif()
