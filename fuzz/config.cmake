# Configuration loading (in-memory decode and write-back); seeds in fuzz/corpus/config.
twk_fuzz_target(NAME config SRCS ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp
  DEPS tarnwick::rules INSTRUMENT twk_rules twk_model)
