# Cost of the timing collector's calls on the calling thread.
add_executable(bench_timing ${CMAKE_CURRENT_LIST_DIR}/timing_bench.cpp)
target_link_libraries(bench_timing PRIVATE varek_timing benchmark::benchmark)
# Rows per second of the records' CSV file, and a row's cost to its thread.
add_executable(bench_record_csv ${CMAKE_CURRENT_LIST_DIR}/record_csv_bench.cpp)
target_link_libraries(bench_record_csv PRIVATE varek_recorder benchmark::benchmark)
