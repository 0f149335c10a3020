add_executable(bench_schedulers ${CMAKE_CURRENT_LIST_DIR}/bench_schedulers.cpp)
target_link_libraries(bench_schedulers PRIVATE varek_scheduler benchmark::benchmark TBB::tbb)
