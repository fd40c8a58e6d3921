# Configuration loading (in-memory decode and write-back); seeds in fuzz/corpus/config.
# utils.cpp matches the keys (EqualFoldASCII).
twk_fuzz_target(NAME config SRCS ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp
  TESTS src/model/config.cpp src/model/config_table.cpp src/model/pattern_cost.cpp src/model/rules.cpp lib/json/writer.cpp
  lib/utils/utils.cpp
  DEPS tarnwick::rules)
