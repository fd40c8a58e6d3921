# The end-to-end run's input generator (used by scripts/bench; not a
# Google Benchmark binary, hence not named bench_*).
add_executable(twk-linegen ${CMAKE_CURRENT_LIST_DIR}/e2e_linegen.cpp)
# The steady-rate run's writer: one write(2) per line at a fixed rate.
add_executable(twk-steady-writer ${CMAKE_CURRENT_LIST_DIR}/steady_writer.cpp)
# The steady-rate run's floor: a bare follower with the plugin's gather.
add_executable(twk-floor-follower ${CMAKE_CURRENT_LIST_DIR}/floor_follower.cpp)
