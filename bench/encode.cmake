# The JSON encoding of one record, single and folded.
find_package(benchmark REQUIRED)
add_executable(bench_encode ${CMAKE_CURRENT_LIST_DIR}/encode_bench.cpp)
target_link_libraries(bench_encode PRIVATE tarnwick::eventlog benchmark::benchmark)
