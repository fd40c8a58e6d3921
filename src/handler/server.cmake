# The folding table stands alone so that its tests need no transport.
twk_library(NAME folding
  SRCS folding.cpp
  DEPS tarnwick::eventlog tarnwick::logger tarnwick::utils Threads::Threads)
