# The RFC 5424 line parser's shortcuts against its byte-by-byte rules; seeds in
# fuzz/corpus/parser_diff.
twk_fuzz_target(NAME parser_diff SRCS ${CMAKE_CURRENT_LIST_DIR}/parser_diff_fuzz.cpp
  TESTS src/services/rfc5424.cpp
  DEPS tarnwick::utils)
