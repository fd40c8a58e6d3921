twk_library(NAME status
  SRCS ${CMAKE_CURRENT_LIST_DIR}/status.cpp
  DEPS tarnwick::exception tarnwick::json tarnwick::utils)
