# The cost of the costliest patterns the loader accepts, on crafted lines.
find_package(benchmark REQUIRED)
add_executable(bench_pattern ${CMAKE_CURRENT_LIST_DIR}/pattern_bench.cpp)
target_link_libraries(bench_pattern PRIVATE tarnwick::model benchmark::benchmark)
