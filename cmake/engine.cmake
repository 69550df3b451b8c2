# engine: generators, tools, tests and benchmarks
