# What a log event costs the thread that emits it, against spdlog's async and
# synchronous loggers.
add_executable(bench_log ${CMAKE_CURRENT_LIST_DIR}/log_bench.cpp)
target_link_libraries(bench_log PRIVATE varek_common benchmark::benchmark)

# A reading of one core's clock (the host lowers it for minutes at a time).
add_executable(clock_probe ${CMAKE_CURRENT_LIST_DIR}/clock_probe.cpp)
# The tail of a plain compute loop of a frame's length (the machine's own p99).
add_executable(tail_probe ${CMAKE_CURRENT_LIST_DIR}/tail_probe.cpp)
