# model: blob parsing, layer binding, network evaluation and the built-in model.

# The built-in model file is embedded verbatim (builtin_blob.S) and its
# list of arrays is generated from it by gen_model_index, which also stops the
# build when the file does not hold the arrays of src/network_layout.def. Both
# re-run whenever the file or the layout changes.
set(QUELNIX_MODEL_FILE ${CMAKE_SOURCE_DIR}/models/quelnix.qxm)
set(QUELNIX_MODEL_INDEX ${GEN_DIR}/quelnix_model_index.inc)

add_executable(gen_model_index src/model/gen_model_index.cpp)
target_include_directories(gen_model_index PRIVATE src)
add_custom_command(
  OUTPUT ${QUELNIX_MODEL_INDEX}
  COMMAND gen_model_index ${QUELNIX_MODEL_FILE} ${QUELNIX_MODEL_INDEX}
  DEPENDS gen_model_index ${QUELNIX_MODEL_FILE} ${CMAKE_SOURCE_DIR}/src/network_layout.def
  COMMENT "Indexing the built-in model"
  VERBATIM)
target_sources(quelnix_obj PRIVATE src/model/builtin_blob.S ${QUELNIX_MODEL_INDEX})
set_source_files_properties(src/model/builtin_blob.S PROPERTIES
  COMPILE_DEFINITIONS "QUELNIX_MODEL_FILE=\"${QUELNIX_MODEL_FILE}\""
  OBJECT_DEPENDS ${QUELNIX_MODEL_FILE})
set_source_files_properties(src/model/builtin.cpp PROPERTIES OBJECT_DEPENDS ${QUELNIX_MODEL_INDEX})

# quelnix-model: dump, list and check model blobs.
add_executable(quelnix-model tools/quelnix-model.cpp)
target_link_libraries(quelnix-model PRIVATE quelnix_static)

if(QUELNIX_TESTS)
  quelnix_test(test_parse_weights)
  quelnix_test(test_binding)
  quelnix_test(test_network)
  quelnix_test(test_lifecycle)
  add_test(NAME quelnix_model_tool
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/check_model_tool.sh $<TARGET_FILE:quelnix-model> ${QUELNIX_MODEL_FILE}
                   $<TARGET_FILE:gen_model_index>)
  set_tests_properties(quelnix_model_tool PROPERTIES LABELS unit)
  # The Python layout reader, quantiser and blob writer (train/qxm.py).
  add_test(NAME qxm_layout
           COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/test_qxm_layout.py $<TARGET_FILE:quelnix-model>)
  set_tests_properties(qxm_layout PROPERTIES LABELS unit)
  if(TARGET quelnix)
    # The exported symbols of the shared library are exactly its external
    # interface.
    add_test(NAME check_exports COMMAND bash ${CMAKE_SOURCE_DIR}/tests/check_exports.sh $<TARGET_FILE:quelnix>)
    set_tests_properties(check_exports PROPERTIES LABELS unit)
  endif()
endif()

if(QUELNIX_BENCHMARKS)
  quelnix_bench(bench_model)
endif()
