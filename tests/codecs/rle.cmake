morvek_test(rle_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rle_test.cpp LIBS morvek_codec_rle)
