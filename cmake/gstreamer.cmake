# gstreamer: the `quelnixdenoise` element on the stream API, its
# installation and its tests in GStreamer's own tools

option(QUELNIX_GSTREAMER "Build the GStreamer element (when GStreamer's development files are there)" ON)
if(NOT QUELNIX_GSTREAMER)
  return()
endif()
pkg_check_modules(GSTREAMER IMPORTED_TARGET gstreamer-1.0 gstreamer-base-1.0 gstreamer-audio-1.0)
if(NOT GSTREAMER_FOUND)
  message(STATUS "GStreamer element skipped: gstreamer-1.0, gstreamer-base-1.0 or gstreamer-audio-1.0 not found "
                 "(Debian: libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev; scripts/setup.sh --deps)")
  return()
endif()

# Where Debian's GStreamer looks below /usr; below any other prefix,
# GST_PLUGIN_PATH names the folder.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(QUELNIX_GSTREAMER_DEFAULT_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/gstreamer-1.0)
else()
  set(QUELNIX_GSTREAMER_DEFAULT_DIR lib/gstreamer-1.0)
endif()
set(QUELNIX_GSTREAMER_DIR ${QUELNIX_GSTREAMER_DEFAULT_DIR} CACHE STRING "GStreamer plugin folder, below the prefix")
# In the build tree, GST_PLUGIN_PATH=<build>/plugins/gstreamer.
set(QUELNIX_GSTREAMER_BUILD_DIR ${CMAKE_BINARY_DIR}/plugins/gstreamer)

add_library(quelnix_gstreamer MODULE plugins/gstreamer/gstquelnix.cpp)
target_link_libraries(quelnix_gstreamer PRIVATE PkgConfig::GSTREAMER)
quelnix_host_module(quelnix_gstreamer ${QUELNIX_GSTREAMER_DIR})
set_target_properties(quelnix_gstreamer PROPERTIES
  OUTPUT_NAME gstquelnix LIBRARY_OUTPUT_DIRECTORY ${QUELNIX_GSTREAMER_BUILD_DIR})
install(CODE "
  set(dir \"\${CMAKE_INSTALL_PREFIX}/${QUELNIX_GSTREAMER_DIR}\")
  if(NOT dir STREQUAL \"/usr/${QUELNIX_GSTREAMER_DEFAULT_DIR}\")
    message(STATUS \"GStreamer finds quelnixdenoise with: export GST_PLUGIN_PATH=\${dir}\")
  endif()")

if(QUELNIX_TESTS AND QUELNIX_PYTHON)
  execute_process(COMMAND ${QUELNIX_PYTHON} -c "import gi, numpy, pytest; gi.require_version('GstApp', '1.0')"
    RESULT_VARIABLE QUELNIX_GI_MISSING OUTPUT_QUIET ERROR_QUIET)
  if(QUELNIX_GI_MISSING)
    message(STATUS "GStreamer tests off: ${QUELNIX_PYTHON} lacks gi (python3-gi, gir1.2-gst-plugins-base-1.0), "
                   "numpy or pytest (scripts/setup.sh --deps)")
    return()
  endif()
  # The tools are not built with the sanitizers: the test loads the runtime
  # first into them and into the interpreter.
  set(env QUELNIX_HOST_PRELOAD=)
  if(QUELNIX_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
      OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(env QUELNIX_HOST_PRELOAD=${asan_runtime} LD_PRELOAD=${asan_runtime} ASAN_OPTIONS=detect_leaks=0)
  endif()
  add_test(NAME gstreamer_test
    COMMAND ${CMAKE_COMMAND} -E env ${env} PYTHONDONTWRITEBYTECODE=1
      GST_PLUGIN_PATH=${QUELNIX_GSTREAMER_BUILD_DIR} QUELNIX_LIBRARY=$<TARGET_FILE:quelnix>
      QUELNIX_BUILD_DIR=${CMAKE_BINARY_DIR} QUELNIX_CMAKE=${CMAKE_COMMAND} PYTHONPATH=${CMAKE_SOURCE_DIR}/python
      ${QUELNIX_PYTHON} -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests/gstreamer_test.py)
  set_tests_properties(gstreamer_test PROPERTIES LABELS "plugins;gstreamer" TIMEOUT 600)
endif()
