# python: the quelnix Python package (python/), its installation and tests
option(QUELNIX_INSTALL_PYTHON "Install the quelnix Python package with the library" ON)

# Debian's interpreter, where numpy and pytest come from (scripts/setup.sh).
find_program(QUELNIX_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(QUELNIX_PYTHON NAMES python3)

# Where Debian's interpreter looks: lib/python3/dist-packages under /usr,
# lib/python3.X/dist-packages under /usr/local (and elsewhere, for PYTHONPATH).
set(QUELNIX_PYTHON_DEFAULT_DIR "lib/python3/dist-packages")
if(QUELNIX_PYTHON AND NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  execute_process(COMMAND ${QUELNIX_PYTHON} -c "import sys; print('%d.%d' % sys.version_info[:2])"
    OUTPUT_VARIABLE QUELNIX_PYTHON_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(QUELNIX_PYTHON_VERSION)
    set(QUELNIX_PYTHON_DEFAULT_DIR "lib/python${QUELNIX_PYTHON_VERSION}/dist-packages")
  endif()
endif()
set(QUELNIX_PYTHON_DIR "${QUELNIX_PYTHON_DEFAULT_DIR}" CACHE STRING
  "Directory of the installed Python package, relative to the prefix")

# ------------------------------------------------------------ installation
if(QUELNIX_INSTALL_PYTHON)
  # The package finds the library of its own prefix through this path,
  # relative to the package, so it holds for any --prefix or DESTDIR.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(QUELNIX_PYTHON_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  else()
    file(RELATIVE_PATH QUELNIX_PYTHON_LIBDIR
      "/prefix/${QUELNIX_PYTHON_DIR}/quelnix" "/prefix/${CMAKE_INSTALL_LIBDIR}")
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/python/_installed.py CONTENT
    "\"\"\"Written by cmake --install: where this prefix keeps the library.\"\"\"\nLIBRARY_DIR = \"@QUELNIX_PYTHON_LIBDIR@\"\n"
    @ONLY)
  install(DIRECTORY python/quelnix/ DESTINATION ${QUELNIX_PYTHON_DIR}/quelnix
    FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
  install(FILES ${CMAKE_BINARY_DIR}/python/_installed.py DESTINATION ${QUELNIX_PYTHON_DIR}/quelnix)
  # The batch tool's command, finding the package of its own prefix (as pip's
  # entry point finds the one it was installed with).
  if(IS_ABSOLUTE "${QUELNIX_PYTHON_DIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(QUELNIX_BATCH_PYTHONDIR "${QUELNIX_PYTHON_DIR}")
  else()
    file(RELATIVE_PATH QUELNIX_BATCH_PYTHONDIR
      "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${QUELNIX_PYTHON_DIR}")
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/python/quelnix-batch CONTENT
    "#!${QUELNIX_PYTHON}\n\"\"\"quelnix-batch: denoising and speech segments for whole corpora.\"\"\"\nimport os\nimport sys\n\nsys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), \"@QUELNIX_BATCH_PYTHONDIR@\"))\nfrom quelnix.batch.cli import main  # noqa: E402\n\nsys.exit(main())\n"
    @ONLY)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/python/quelnix-batch DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# ------------------------------------------------------------------ tests
if(QUELNIX_TESTS AND QUELNIX_PYTHON)
  execute_process(COMMAND ${QUELNIX_PYTHON} -c "import numpy, pytest"
    RESULT_VARIABLE QUELNIX_PYTHON_MISSING OUTPUT_QUIET ERROR_QUIET)
  if(QUELNIX_PYTHON_MISSING)
    message(STATUS "Python tests off: ${QUELNIX_PYTHON} lacks numpy or pytest (scripts/setup.sh --deps)")
  else()
    set(QUELNIX_PYTHON_ENV PYTHONDONTWRITEBYTECODE=1)
    if(QUELNIX_SANITIZE)
      # An instrumented library in an uninstrumented interpreter needs the
      # sanitizer runtime loaded first; the interpreter's own allocations at
      # exit are not the library's leaks.
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
        OUTPUT_VARIABLE QUELNIX_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
      list(APPEND QUELNIX_PYTHON_ENV LD_PRELOAD=${QUELNIX_ASAN_RUNTIME} ASAN_OPTIONS=detect_leaks=0)
    endif()
    add_test(NAME python_test
      COMMAND ${CMAKE_COMMAND} -E env ${QUELNIX_PYTHON_ENV} QUELNIX_LIBRARY=$<TARGET_FILE:quelnix>
        PYTHONPATH=${CMAKE_SOURCE_DIR}/python
        ${QUELNIX_PYTHON} -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/python/tests)
    set_tests_properties(python_test PROPERTIES LABELS python)
    if(QUELNIX_INSTALL_PYTHON)
      add_test(NAME python_install_test
        COMMAND ${CMAKE_COMMAND} -E env ${QUELNIX_PYTHON_ENV}
          ${CMAKE_SOURCE_DIR}/python/tests/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_COMMAND} ${QUELNIX_PYTHON})
      set_tests_properties(python_install_test PROPERTIES LABELS "python;install")
    endif()
  endif()
endif()
