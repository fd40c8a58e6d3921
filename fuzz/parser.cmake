# The RFC 5424 line parser and the event it becomes; seeds in fuzz/corpus/parser.
twk_fuzz_target(NAME parser SRCS ${CMAKE_CURRENT_LIST_DIR}/parser_fuzz.cpp
  TESTS src/services/rfc5424.cpp apimodel/eventlog/event.cpp lib/json/writer.cpp
  DEPS tarnwick::utils tarnwick::json tarnwick::exception)
