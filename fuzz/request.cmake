# libFuzzer target for request reading (clang only; see scripts/run-fuzz).
if(NOT TARGET fuzz-all)
  add_custom_target(fuzz-all)
endif()
add_executable(fuzz_request ${CMAKE_CURRENT_LIST_DIR}/request_fuzz.cpp)
target_compile_options(fuzz_request PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_request PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_request PRIVATE tarnwick::http)
add_dependencies(fuzz-all fuzz_request)
