# The RFC 5424 line parser; seeds in fuzz/corpus/parser. The parser and the
# event encoder are compiled into the target itself so that they carry the
# fuzzer's coverage instrumentation.
twk_fuzz_target(NAME parser
  SRCS ${CMAKE_CURRENT_LIST_DIR}/parser_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/services/rfc5424.cpp
       ${CMAKE_SOURCE_DIR}/apimodel/eventlog/event.cpp
  DEPS tarnwick::utils tarnwick::json tarnwick::exception)
