# Rule matching: a parsed line against the run's rules in force, the record
# it becomes put on the run's event queue.
twk_library(NAME matcher
  SRCS ${CMAKE_CURRENT_LIST_DIR}/matcher.cpp ${CMAKE_CURRENT_LIST_DIR}/literal_scan.cpp
  DEPS tarnwick::parsing tarnwick::model tarnwick::counters tarnwick::eventlog tarnwick::entity tarnwick::logger
       tarnwick::utils PkgConfig::RE2)
