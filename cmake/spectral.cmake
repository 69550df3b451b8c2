# spectral: generators, tools, tests and benchmarks
