# The run's counters, the table that declares them, and their two renderings
# (JSON and Prometheus text).
twk_library(NAME counters
  SRCS ${CMAKE_CURRENT_LIST_DIR}/counters.cpp ${CMAKE_CURRENT_LIST_DIR}/counter_table.cpp
  DEPS tarnwick::json tarnwick::utils)
