# engine: generators, tools, tests and benchmarks
if(QUELNIX_TESTS)
  quelnix_test(test_layers)
  target_include_directories(test_layers PRIVATE tests)
  # Every processor variant against the portable reference, kernel family by
  # kernel family.
  quelnix_test(test_kernels)
  target_include_directories(test_kernels PRIVATE tests)
endif()
if(QUELNIX_BENCHMARKS AND EXISTS ${CMAKE_SOURCE_DIR}/bench/bench_nnet.cpp)
  quelnix_bench(bench_nnet)
endif()
