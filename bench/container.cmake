morvek_bench(container_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/container_bench.cpp LIBS morvek_container)
