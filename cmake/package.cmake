# package: what an installation carries besides the library (the model
# tool, manual pages, licence and change log) and the checks of the shared
# library as applications link it.

# ------------------------------------------------------------ installation
install(TARGETS quelnix-model RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES LICENSE CHANGELOG.md README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The built-in model's provenance: where its training audio came from.
install(FILES models/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME MODEL.md)

# ------------------------------------------------------------ manual pages
# Made from each tool's --help and --version at build time, so a page always
# describes the options the tool has.
option(QUELNIX_MAN_PAGES "Generate and install the tools' manual pages (needs help2man)" ON)
if(QUELNIX_MAN_PAGES)
  find_program(HELP2MAN help2man)
  if(NOT HELP2MAN)
    message(FATAL_ERROR "help2man not found: install it (scripts/setup.sh does) "
                        "or configure with -DQUELNIX_MAN_PAGES=OFF")
  endif()
  set(QUELNIX_MAN_NAME_quelnix-denoise "remove background noise from speech recordings")
  set(QUELNIX_MAN_NAME_quelnix-model "write, list and check Quelnix model blobs")
  # Beside the options: each page's EXAMPLES and SEE ALSO (man/TOOL.h2m),
  # and the plugins and the PipeWire configuration in this prefix.
  set(QUELNIX_MAN_PREFIX ${CMAKE_INSTALL_PREFIX})
  configure_file(man/see-also.h2m.in ${CMAKE_BINARY_DIR}/man/see-also.h2m @ONLY)
  set(QUELNIX_MAN_PAGE_FILES "")
  foreach(tool quelnix-denoise quelnix-model)
    set(page ${CMAKE_BINARY_DIR}/man/${tool}.1)
    add_custom_command(
      OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${HELP2MAN} --no-info --section=1 "--name=${QUELNIX_MAN_NAME_${tool}}" --output=${page}
              --include=${CMAKE_SOURCE_DIR}/man/${tool}.h2m --include=${CMAKE_BINARY_DIR}/man/see-also.h2m
              $<TARGET_FILE:${tool}>
      DEPENDS ${tool} ${CMAKE_SOURCE_DIR}/man/${tool}.h2m ${CMAKE_BINARY_DIR}/man/see-also.h2m
      COMMENT "Manual page ${tool}.1"
      VERBATIM)
    list(APPEND QUELNIX_MAN_PAGE_FILES ${page})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${QUELNIX_MAN_PAGE_FILES})
  install(FILES ${QUELNIX_MAN_PAGE_FILES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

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
if(QUELNIX_TESTS)
  # The installation test checks the manual pages when they are made.
  set_property(TEST install_test APPEND PROPERTY ENVIRONMENT "QUELNIX_MAN_PAGES=${QUELNIX_MAN_PAGES}")
endif()

if(QUELNIX_TESTS AND QUELNIX_PLUGINS AND QUELNIX_PYTHON)
  # The README's command blocks, run as a reader would run them.
  add_test(NAME readme_test COMMAND ${QUELNIX_PYTHON} ${CMAKE_SOURCE_DIR}/tests/readme_test.py ${CMAKE_BINARY_DIR})
  set_tests_properties(readme_test PROPERTIES LABELS docs ENVIRONMENT "${QUELNIX_HOST_ENV}")
endif()
