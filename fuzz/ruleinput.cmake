# The rule task input (base64, then rule JSON); seeds in fuzz/corpus/ruleinput.
twk_fuzz_target(NAME ruleinput SRCS ${CMAKE_CURRENT_LIST_DIR}/ruleinput_fuzz.cpp
  TESTS lib/utils/utils.cpp src/model/config.cpp src/model/config_table.cpp src/model/pattern_cost.cpp src/model/rules.cpp
        lib/json/writer.cpp src/services/literal_scan.cpp src/services/matcher.cpp src/services/rfc5424.cpp
  DEPS tarnwick::rules tarnwick::utils tarnwick::matcher)
