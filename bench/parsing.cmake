# Micro-benchmarks of line parsing and rule matching.
find_package(benchmark REQUIRED)
add_executable(bench_parsing ${CMAKE_CURRENT_LIST_DIR}/parsing_bench.cpp)
target_link_libraries(bench_parsing PRIVATE tarnwick::matcher tarnwick::parsing tarnwick::eventlog benchmark::benchmark)
