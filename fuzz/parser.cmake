# libFuzzer target for the RFC 5424 line parser; seeds in fuzz/corpus/parser.
# The parser and the event encoder are compiled into the target itself so
# that they carry the fuzzer's coverage instrumentation.
if(NOT TARGET fuzz-all)
  add_custom_target(fuzz-all)
endif()
add_executable(fuzz_parser
  ${CMAKE_CURRENT_LIST_DIR}/parser_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/src/services/rfc5424.cpp
  ${CMAKE_SOURCE_DIR}/apimodel/eventlog/event.cpp)
target_include_directories(fuzz_parser PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(fuzz_parser PRIVATE tarnwick::utils tarnwick::json tarnwick::exception)
target_compile_options(fuzz_parser PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_parser PRIVATE -fsanitize=fuzzer,address,undefined)
add_dependencies(fuzz-all fuzz_parser)
