# Sending reports to the reference agent over its unix socket. The agent is
# started by the benchmark from the same bin folder.
find_package(benchmark REQUIRED)
add_executable(bench_send ${CMAKE_CURRENT_LIST_DIR}/send_bench.cpp)
target_link_libraries(bench_send PRIVATE tarnwick::delivery tarnwick::pipes benchmark::benchmark)
add_dependencies(bench_send tarnwick-agent)
