if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  morvek_bench(crc32c_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/crc32c_bench.cpp LIBS morvek_engine)
endif()
