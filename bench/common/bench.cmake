# What a log event costs the thread that emits it, against spdlog's async and
# synchronous loggers.
add_executable(bench_log ${CMAKE_CURRENT_LIST_DIR}/log_bench.cpp)
target_link_libraries(bench_log PRIVATE varek_common benchmark::benchmark)
