# Following a large generated file: the follower alone, and the follower
# through parsing, matching and the event queue with a draining consumer,
# each next to `wc -l` on the same file.
add_executable(bench_follow ${CMAKE_CURRENT_LIST_DIR}/follow_bench.cpp)
target_link_libraries(bench_follow PRIVATE tarnwick::processor)
