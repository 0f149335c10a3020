# Engine frame throughput/latency against a oneTBB flow-graph peer.
add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
target_link_libraries(engine_bench PRIVATE varek_core TBB::tbb CLI11::CLI11)
varek_link_function_modules(engine_bench builtin)
