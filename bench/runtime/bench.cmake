# Engine against a oneTBB flow-graph peer: frame throughput/latency
# (engine_bench) and efficiency with busy tasks (efficiency_bench).
add_library(varek_bench_runtime STATIC ${CMAKE_CURRENT_LIST_DIR}/engine_setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_flow_graph.cpp)
target_include_directories(varek_bench_runtime PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(varek_bench_runtime PUBLIC varek_core TBB::tbb)

add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
target_link_libraries(engine_bench PRIVATE varek_bench_runtime CLI11::CLI11)
varek_link_function_modules(engine_bench builtin)

add_executable(efficiency_bench ${CMAKE_CURRENT_LIST_DIR}/efficiency_bench.cpp)
target_link_libraries(efficiency_bench PRIVATE varek_bench_runtime CLI11::CLI11 nlohmann_json::nlohmann_json)
varek_link_function_modules(efficiency_bench builtin examples)

# Start-up time against graph size (load, compile, assembly, two frames), the
# peer's construction of the same graph beside it; optionally the program.
add_executable(startup_bench ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cpp)
target_link_libraries(startup_bench PRIVATE varek_bench_runtime CLI11::CLI11)
varek_link_function_modules(startup_bench builtin)
