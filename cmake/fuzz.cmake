# Fuzz targets: fuzz/<name>.cpp each define LLVMFuzzerTestOneInput over the shared
# fuzz/support.cpp. With KERNEL_FUZZ (clang) each becomes a libFuzzer binary
# build/fuzz/<name> (`make fuzz`); with the tests, each is linked with the seed runner
# into build/fuzz/<name>_seeds and its corpus fuzz/corpus/<name> runs as a test.
option(KERNEL_FUZZ "Build the fuzz targets as libFuzzer binaries (needs clang)" OFF)

file(GLOB KERNEL_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
list(FILTER KERNEL_FUZZ_TARGETS EXCLUDE REGEX "/(support|seed_runner)\\.cpp$")

if(KERNEL_FUZZ OR KERNEL_TESTS)
  add_library(kernel_fuzz_support STATIC ${CMAKE_SOURCE_DIR}/fuzz/support.cpp)
  target_link_libraries(kernel_fuzz_support PUBLIC kernel_core)
  target_include_directories(kernel_fuzz_support PUBLIC ${CMAKE_SOURCE_DIR}/fuzz)
endif()

if(KERNEL_FUZZ)
  # Coverage feedback for the whole core, not only the target files.
  foreach(room_target IN LISTS KERNEL_ROOM_TARGETS)
    target_compile_options(${room_target} PRIVATE -fsanitize=fuzzer-no-link)
  endforeach()
  target_compile_options(kernel_fuzz_support PRIVATE -fsanitize=fuzzer-no-link)
  add_custom_target(fuzzers)
  foreach(src ${KERNEL_FUZZ_TARGETS})
    get_filename_component(name ${src} NAME_WE)
    add_executable(fuzz_${name} EXCLUDE_FROM_ALL ${src})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE kernel_fuzz_support)
    set_target_properties(fuzz_${name} PROPERTIES OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(fuzzers fuzz_${name})
  endforeach()
elseif(KERNEL_TESTS)
  enable_testing()
  add_library(kernel_fuzz_seed_runner STATIC ${CMAKE_SOURCE_DIR}/fuzz/seed_runner.cpp)
  target_link_libraries(kernel_fuzz_seed_runner PUBLIC kernel_fuzz_support)
  foreach(src ${KERNEL_FUZZ_TARGETS})
    get_filename_component(name ${src} NAME_WE)
    add_executable(fuzz_seeds_${name} ${src})
    target_link_libraries(fuzz_seeds_${name} PRIVATE kernel_fuzz_seed_runner)
    set_target_properties(fuzz_seeds_${name} PROPERTIES OUTPUT_NAME ${name}_seeds
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_test(NAME fuzz_seeds_${name} COMMAND fuzz_seeds_${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  endforeach()
endif()
