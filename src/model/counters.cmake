# The run's counters and their two renderings (JSON and Prometheus text).
twk_library(NAME counters
  SRCS ${CMAKE_CURRENT_LIST_DIR}/counters.cpp
  DEPS tarnwick::json tarnwick::utils)
