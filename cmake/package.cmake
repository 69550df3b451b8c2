# package: what an installation carries besides the library (the model
# tool, manual pages, licence and change log) and the checks of the shared
# library as applications link it.

# ------------------------------------------------------------------ tests
if(QUELNIX_TESTS)
  # Two clients of the shared library, one defining functions under the
  # names of exported building blocks. Its symbols are exported, as a
  # plugin host's or any -rdynamic application's are, so the dynamic
  # linker offers them to the library first.
  foreach(variant plain override)
    add_executable(interpose_${variant} tests/interpose_client.c)
    target_link_libraries(interpose_${variant} PRIVATE quelnix m)
  endforeach()
  target_compile_definitions(interpose_override PRIVATE QUELNIX_OVERRIDE)
  set_target_properties(interpose_override PROPERTIES ENABLE_EXPORTS ON)
  add_test(NAME interposition
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/interposition_test.sh
            $<TARGET_FILE:interpose_plain> $<TARGET_FILE:interpose_override>)
  set_tests_properties(interposition PROPERTIES LABELS unit)
endif()
