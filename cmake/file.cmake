# file: generators, tools, tests and benchmarks
