# Test build of the binding: `_kernel_probe` is the same module body plus a few
# functions that make the result classes and reach the toolkit from Python, so the
# pytest suites can drive what only the core produces. Never installed.
if(KERNEL_TESTS)
  file(GLOB_RECURSE KERNEL_PROBE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/py/*.cpp)
  list(FILTER KERNEL_PROBE_SOURCES EXCLUDE REGEX "_test\\.cpp$")
  Python3_add_library(_kernel_probe MODULE WITH_SOABI ${KERNEL_PROBE_SOURCES})
  target_compile_definitions(_kernel_probe PRIVATE KERNEL_PY_PROBE)
  target_link_libraries(_kernel_probe PRIVATE kernel_core)
  add_dependencies(_kernel_probe kernel_py_includes)
  set_target_properties(_kernel_probe PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/python)
endif()
