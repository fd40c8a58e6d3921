# The folding table stands alone so that its tests need no transport.
twk_library(NAME folding
  SRCS ${CMAKE_CURRENT_LIST_DIR}/folding.cpp
  DEPS tarnwick::eventlog tarnwick::counters tarnwick::logger tarnwick::utils tarnwick::sync Threads::Threads)
