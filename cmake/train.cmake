# train: generators, tools, tests and benchmarks
