# model: generators, tools, tests and benchmarks
