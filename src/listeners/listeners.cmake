twk_library(NAME listeners
  SRCS ${CMAKE_CURRENT_LIST_DIR}/listeners.cpp
  DEPS tarnwick::rules tarnwick::model tarnwick::counters tarnwick::entity tarnwick::protocol tarnwick::logger tarnwick::utils tarnwick::sync)
