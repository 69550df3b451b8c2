# The library's sources, in one list for every build of it: the native
# library (CMakeLists.txt) and the WebAssembly module (web/CMakeLists.txt).
# QUELNIX_CORE_SOURCES are the frame path, the model and the streams; each
# target adds the kernels of its instruction sets, and the native library
# the sound-file path.
set(QUELNIX_CORE_SOURCES
  src/base/errors.cpp
  src/base/kernel_variant.cpp
  src/base/version.cpp
  src/dsp/fft_plan.cpp
  src/dsp/fft_kernels.cpp
  src/dsp/fft.cpp
  src/dsp/tables.cpp
  src/dsp/bands.cpp
  src/dsp/pitch_kernels.cpp
  src/dsp/pitch.cpp
  src/dsp/lpc.cpp
  src/engine/matrix_kernels.cpp
  src/engine/matrix_portable.cpp
  src/engine/linear.cpp
  src/engine/conv2d.cpp
  src/engine/layers.cpp
  src/engine/network.cpp
  src/model/parse_weights.cpp
  src/model/builtin.cpp
  src/model/handles.cpp
  src/model/binding.cpp
  src/denoise/state.cpp
  src/denoise/framing.cpp
  src/denoise/features.cpp
  src/denoise/gain.cpp
  src/denoise/frame.cpp
  src/denoise/process_frames.cpp
  src/stream/resample.cpp
  src/stream/stream.cpp
)
# x86-64: the SSE2, AVX2, AVX-VNNI and AVX-512 kernels (each file compiled
# with its own flags, CMakeLists.txt).
set(QUELNIX_X86_SOURCES
  src/dsp/fft_sse2.cpp
  src/dsp/fft_avx2.cpp
  src/dsp/pitch_sse2.cpp
  src/dsp/pitch_avx2.cpp
  src/engine/matrix_sse2.cpp
  src/engine/matrix_avx2.cpp
  src/engine/matrix_avx_vnni.cpp
  src/engine/matrix_avx512.cpp
)
# WebAssembly: the SIMD128 kernels.
set(QUELNIX_SIMD128_SOURCES
  src/engine/matrix_simd128.cpp
)
# The whole-file path on libsndfile (native only).
set(QUELNIX_FILE_SOURCES
  src/file/output_file.cpp
  src/file/vad_csv.cpp
  src/file/sound_io.cpp
  src/file/file_path.cpp
)
