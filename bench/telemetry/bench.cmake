# Cost of the timing collector's calls on the calling thread.
add_executable(bench_timing ${CMAKE_CURRENT_LIST_DIR}/timing_bench.cpp)
target_link_libraries(bench_timing PRIVATE varek_timing benchmark::benchmark)
