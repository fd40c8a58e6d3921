# The folding table between the event queue and the agent.
find_package(benchmark REQUIRED)
add_executable(bench_folding ${CMAKE_CURRENT_LIST_DIR}/folding_bench.cpp)
target_link_libraries(bench_folding PRIVATE tarnwick::folding tarnwick::logger benchmark::benchmark)
