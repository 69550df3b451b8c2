# frame: generators, tools, tests and benchmarks
