find_package(benchmark REQUIRED)
add_executable(bench_logger ${CMAKE_CURRENT_LIST_DIR}/logger_bench.cpp)
target_link_libraries(bench_logger PRIVATE tarnwick::logger benchmark::benchmark benchmark::benchmark_main)
