# The rule task input (base64, then rule JSON); seeds in fuzz/corpus/ruleinput.
twk_fuzz_target(NAME ruleinput SRCS ${CMAKE_CURRENT_LIST_DIR}/ruleinput_fuzz.cpp
  DEPS tarnwick::rules tarnwick::utils INSTRUMENT twk_rules twk_model twk_utils)
