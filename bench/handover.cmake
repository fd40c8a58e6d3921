# The hand-over queue between the reading and the delivery task.
find_package(benchmark REQUIRED)
find_package(Threads REQUIRED)
add_executable(bench_handover ${CMAKE_CURRENT_LIST_DIR}/handover_bench.cpp)
target_link_libraries(bench_handover PRIVATE tarnwick::eventlog tarnwick::sync benchmark::benchmark Threads::Threads)
