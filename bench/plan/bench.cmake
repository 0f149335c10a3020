# Dependency counter and result map micro-benchmarks.
add_executable(bench_plan ${CMAKE_CURRENT_LIST_DIR}/bench_plan.cpp)
target_link_libraries(bench_plan PRIVATE varek_runtime benchmark::benchmark)
varek_link_function_modules(bench_plan builtin)
