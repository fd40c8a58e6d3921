# libFuzzer target for the RFC 5424 line parser; seeds in fuzz/corpus/parser.
if(NOT TARGET fuzz-all)
  add_custom_target(fuzz-all)
endif()
add_executable(fuzz_parser ${CMAKE_CURRENT_LIST_DIR}/parser_fuzz.cpp)
target_link_libraries(fuzz_parser PRIVATE tarnwick::parsing tarnwick::eventlog)
target_compile_options(fuzz_parser PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_parser PRIVATE -fsanitize=fuzzer,address,undefined)
add_dependencies(fuzz-all fuzz_parser)
