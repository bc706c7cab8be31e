morvek_test(deflate_opt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/deflate_opt_test.cpp LIBS morvek_codec_deflate_dyn)
