# libFuzzer target for the rule task input (base64, then rule JSON); seeds in
# fuzz/corpus/ruleinput.
if(NOT TARGET fuzz-all)
  add_custom_target(fuzz-all)
endif()
add_executable(fuzz_ruleinput ${CMAKE_CURRENT_LIST_DIR}/ruleinput_fuzz.cpp)
target_link_libraries(fuzz_ruleinput PRIVATE tarnwick::rules tarnwick::utils)
target_compile_options(fuzz_ruleinput PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_ruleinput PRIVATE -fsanitize=fuzzer,address,undefined)
# The decoders live in these libraries: instrument them for coverage and the
# sanitizers too, or the fuzzer would run blind past them.
foreach(lib twk_rules twk_model twk_utils)
  target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endforeach()
add_dependencies(fuzz-all fuzz_ruleinput)
