if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  morvek_test(crc32c_hw_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/crc32c_hw_test.cpp LIBS morvek_engine)
endif()
