# Reading the agent's responses; seeds in fuzz/corpus/response.
twk_fuzz_target(NAME response SRCS ${CMAKE_CURRENT_LIST_DIR}/response_fuzz.cpp
  TESTS lib/plugin/protocol/http/http.cpp
  DEPS tarnwick::http)
