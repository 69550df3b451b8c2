# pitch: generators, tools, tests and benchmarks
