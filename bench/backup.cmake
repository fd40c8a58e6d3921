find_package(benchmark REQUIRED)
add_executable(bench_backup ${CMAKE_CURRENT_LIST_DIR}/backup_bench.cpp)
target_link_libraries(bench_backup PRIVATE tarnwick::logger benchmark::benchmark benchmark::benchmark_main)
