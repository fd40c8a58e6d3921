# RFC 5424 line parsing and rule matching.
twk_library(NAME parsing
  SRCS ${CMAKE_CURRENT_LIST_DIR}/rfc5424.cpp ${CMAKE_CURRENT_LIST_DIR}/literal_scan.cpp ${CMAKE_CURRENT_LIST_DIR}/matcher.cpp
  DEPS tarnwick::model tarnwick::counters tarnwick::eventlog tarnwick::entity tarnwick::logger tarnwick::utils PkgConfig::RE2)
