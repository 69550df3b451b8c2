# engine: generators, tools, tests and benchmarks
if(QUELNIX_TESTS)
  quelnix_test(test_nnet)
endif()
if(QUELNIX_BENCHMARKS AND EXISTS ${CMAKE_SOURCE_DIR}/bench/bench_nnet.cpp)
  quelnix_bench(bench_nnet)
endif()
