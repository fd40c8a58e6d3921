# libFuzzer target for configuration loading (in-memory decode and
# write-back); seeds in fuzz/corpus/config.
if(NOT TARGET fuzz-all)
  add_custom_target(fuzz-all)
endif()
add_executable(fuzz_config ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp)
target_link_libraries(fuzz_config PRIVATE tarnwick::rules)
target_compile_options(fuzz_config PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_config PRIVATE -fsanitize=fuzzer,address,undefined)
foreach(lib twk_rules twk_model)
  target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endforeach()
add_dependencies(fuzz-all fuzz_config)
