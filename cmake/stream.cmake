# stream: blocks of any size at any rate; tests and benchmark
if(QUELNIX_TESTS)
  quelnix_test(test_stream)
endif()
if(QUELNIX_BENCHMARKS AND EXISTS ${CMAKE_SOURCE_DIR}/bench/bench_stream.cpp)
  quelnix_bench(bench_stream)
endif()
# The allocation counter replaces malloc, which the sanitizers do themselves.
if(QUELNIX_TESTS AND NOT QUELNIX_SANITIZE)
  quelnix_test(test_stream_alloc)
endif()
if(TARGET bench_stream)
  target_include_directories(bench_stream PRIVATE tests)
endif()
