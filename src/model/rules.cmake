twk_library(NAME rules
  SRCS ${CMAKE_CURRENT_LIST_DIR}/rules.cpp
  DEPS tarnwick::model tarnwick::json tarnwick::utils)
