#!/usr/bin/env bash
# Checks that the shared library exports exactly its external interface:
# the public quelnix_ calls, the exported building blocks and the constant
# tables, under plain C names, and nothing else apart from the symbols the
# linker (or a sanitizer) defines itself. The WAV library it links is not
# re-exported.
#   tests/check_exports.sh path/to/libtalvoren-quelnix.so
set -euo pipefail
lib=${1:?usage: check_exports.sh LIBRARY.so}
[ -f "$lib" ] || { echo "check_exports: $lib does not exist (the shared library did not build)"; exit 1; }

functions="
quelnix_version
quelnix_get_size quelnix_get_frame_size quelnix_init quelnix_create quelnix_destroy quelnix_process_frame
quelnix_process_frames
quelnix_model_from_buffer quelnix_model_from_file quelnix_model_from_filename quelnix_model_free
quelnix_model_builtin_int8
quelnix_process_file quelnix_get_error quelnix_file_options_init quelnix_denoise_file
quelnix_stream_options_init quelnix_stream_create quelnix_stream_process quelnix_stream_latency
quelnix_stream_vad quelnix_stream_read_vad quelnix_stream_set_attenuation_limit quelnix_stream_set_gate
quelnix_stream_set_model
quelnix_stream_destroy
rnn_biquad rnn_frame_analysis rnn_compute_frame_features rnn_pitch_filter
rnn_pitch_downsample rnn_pitch_xcorr rnn_autocorr rnn_lpc rnn_pitch_search rnn_remove_doubling
rnn_fft_alloc rnn_fft_alloc_twiddles rnn_fft_free rnn_fft_alloc_arch_c rnn_fft_free_arch_c rnn_fft_impl
rnn_fft_c rnn_ifft_c
rnn_compute_linear_c rnn_compute_activation_c rnn_compute_generic_dense rnn_compute_generic_gru
rnn_compute_glu rnn_compute_generic_conv1d rnn_compute_conv2d_c rnn_conv2d_init
rnn_parse_weights rnn_linear_init init_quelnix compute_rnn
"
data="eband20ms rnn_half_window rnn_dct_table rnn_kfft quelnix_arrays"
linker_defined="_init _fini _edata _end __bss_start"

declare -A type_of
while read -r _addr type name; do
  type_of[${name%%@*}]=$type
done < <(nm -D --defined-only "$lib")

status=0
for name in $functions; do
  t=${type_of[$name]:-}
  if [ -z "$t" ]; then echo "missing export: $name"; status=1
  elif [ "$t" != T ]; then echo "export $name is not a function (nm type $t)"; status=1; fi
done
for name in $data; do
  t=${type_of[$name]:-}
  if [ -z "$t" ]; then echo "missing export: $name"; status=1
  elif [[ "$t" != [RD] ]]; then echo "export $name is not initialised data (nm type $t)"; status=1; fi
done
allowed=" $(echo $functions $data $linker_defined) "
for name in "${!type_of[@]}"; do
  case "$name" in
    _Z*) echo "C++ mangled name exported: $name"; status=1 ;;
    sf_*|drwav*) echo "WAV library function re-exported: $name"; status=1 ;;
    # AddressSanitizer adds one ODR indicator per exported global.
    __odr_asan.*) [[ "$allowed" == *" ${name#__odr_asan.} "* ]] || { echo "unexpected export: $name"; status=1; } ;;
    *) [[ "$allowed" == *" $name "* ]] || { echo "unexpected export: $name"; status=1; } ;;
  esac
done
[ $status -eq 0 ] && echo "exports of $(basename "$lib"): $(echo $functions $data | wc -w) interface symbols, nothing else"
exit $status
