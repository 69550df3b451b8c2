# dsp: the constant-table generator, tests and benchmarks of the signal
# processing (FFT, bands, pitch, linear prediction)

# Host tool that writes the constant tables (FFT twiddles and reorder table,
# half window, DCT table). It builds the 960-point plan with the library's own
# plan creation, so the constant plan always matches a created one.
add_executable(quelnix_gen_tables src/dsp/gen_tables.cpp src/dsp/fft_plan.cpp)
target_include_directories(quelnix_gen_tables PRIVATE include src)
add_custom_command(
  OUTPUT ${GEN_DIR}/quelnix_tables.inc
  COMMAND quelnix_gen_tables ${GEN_DIR}/quelnix_tables.inc
  DEPENDS quelnix_gen_tables
  COMMENT "Generating constant tables"
  VERBATIM)
target_sources(quelnix_obj PRIVATE ${GEN_DIR}/quelnix_tables.inc)
set_source_files_properties(src/dsp/tables.cpp PROPERTIES OBJECT_DEPENDS ${GEN_DIR}/quelnix_tables.inc)

if(QUELNIX_TESTS)
  quelnix_test(test_fft)
  quelnix_test(test_bands)
  quelnix_test(test_pitch)
endif()
if(QUELNIX_BENCHMARKS)
  quelnix_bench(bench_fft)
  quelnix_bench(bench_pitch)
endif()
