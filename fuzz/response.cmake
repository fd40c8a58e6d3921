# libFuzzer target for reading the agent's responses (clang only; see scripts/run-fuzz).
if(NOT TARGET fuzz-all)
  add_custom_target(fuzz-all)
endif()
add_executable(fuzz_response ${CMAKE_CURRENT_LIST_DIR}/response_fuzz.cpp)
target_compile_options(fuzz_response PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_response PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_response PRIVATE tarnwick::http)
add_dependencies(fuzz-all fuzz_response)
