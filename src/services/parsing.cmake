# RFC 5424 line parsing: a line in, its fields out. Nothing of the run.
twk_library(NAME parsing
  SRCS ${CMAKE_CURRENT_LIST_DIR}/rfc5424.cpp
  DEPS tarnwick::utils)
