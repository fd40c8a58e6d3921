twk_library(NAME position
  SRCS ${CMAKE_CURRENT_LIST_DIR}/position.cpp
  DEPS tarnwick::exception tarnwick::json tarnwick::utils tarnwick::status tarnwick::counters tarnwick::sync simdjson::simdjson)
