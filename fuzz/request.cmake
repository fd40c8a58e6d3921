# Request reading on the plugin's pipe; seeds in fuzz/corpus/request.
twk_fuzz_target(NAME request SRCS ${CMAKE_CURRENT_LIST_DIR}/request_fuzz.cpp
  TESTS lib/plugin/protocol/http/http.cpp lib/plugin/protocol/protocol.cpp
  DEPS tarnwick::http)
