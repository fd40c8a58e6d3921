# The cost of a line against 1 to 1,000 rules, through the plain and the indexed walk.
add_executable(bench_rulescale ${CMAKE_CURRENT_LIST_DIR}/rulescale_bench.cpp)
target_link_libraries(bench_rulescale PRIVATE tarnwick::matcher tarnwick::rules tarnwick::eventlog)
