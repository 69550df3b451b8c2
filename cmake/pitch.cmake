# pitch: generators, tools, tests and benchmarks
if(QUELNIX_TESTS)
  quelnix_test(test_pitch)
endif()
if(QUELNIX_BENCHMARKS)
  quelnix_bench(bench_pitch)
endif()
