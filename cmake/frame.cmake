# frame: generators, tools, tests and benchmarks
if(QUELNIX_TESTS)
  quelnix_test(test_features)
  quelnix_test(test_denoise)
  target_include_directories(test_features PRIVATE tests)
  target_include_directories(test_denoise PRIVATE tests)
endif()
if(QUELNIX_BENCHMARKS)
  quelnix_bench(bench_frame)
  quelnix_bench(bench_quelnix)
  target_include_directories(bench_frame PRIVATE tests)
  target_include_directories(bench_quelnix PRIVATE tests)
  find_package(Threads REQUIRED)
  target_link_libraries(bench_quelnix PRIVATE Threads::Threads)
  # The performance benchmark command: cmake --build <dir> --target run_bench_quelnix
  add_custom_target(run_bench_quelnix COMMAND bench_quelnix DEPENDS bench_quelnix USES_TERMINAL
                    COMMENT "Frame latency, weight-read bound and thread scaling")
endif()
