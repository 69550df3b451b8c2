# plugins: LADSPA and LV2 denoisers on the stream API, their installation
# and their tests in real hosts (LADSPA and LV2 command-line hosts, PipeWire)

option(QUELNIX_PLUGINS "Build the LADSPA and LV2 plugins" ON)
if(NOT QUELNIX_PLUGINS)
  return()
endif()

find_path(LADSPA_INCLUDE_DIR ladspa.h)
pkg_check_modules(LV2 REQUIRED lv2)
if(NOT LADSPA_INCLUDE_DIR)
  message(FATAL_ERROR "ladspa.h not found (Debian: ladspa-sdk), or configure with -DQUELNIX_PLUGINS=OFF")
endif()

# Standard folders below the prefix, where hosts look by default.
set(QUELNIX_LADSPA_DIR lib/ladspa CACHE STRING "LADSPA plugin folder, below the prefix")
set(QUELNIX_LV2_DIR lib/lv2 CACHE STRING "LV2 bundle folder, below the prefix")
set(QUELNIX_LV2_BUNDLE quelnix.lv2)

# The build tree has the installed layout, so hosts find the plugins through
# LADSPA_PATH=<build>/plugins/ladspa and LV2_PATH=<build>/plugins/lv2.
set(QUELNIX_LADSPA_BUILD_DIR ${CMAKE_BINARY_DIR}/plugins/ladspa)
set(QUELNIX_LV2_BUILD_DIR ${CMAKE_BINARY_DIR}/plugins/lv2/${QUELNIX_LV2_BUNDLE})

add_library(quelnix_plugin_stream OBJECT plugins/plugin_stream.cpp)
target_include_directories(quelnix_plugin_stream PUBLIC include plugins)

function(quelnix_plugin target source dir install_dir)
  add_library(${target} MODULE ${source} $<TARGET_OBJECTS:quelnix_plugin_stream>)
  target_include_directories(${target} PRIVATE plugins ${LADSPA_INCLUDE_DIR} ${LV2_INCLUDE_DIRS})
  quelnix_host_module(${target} ${install_dir})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME quelnix LIBRARY_OUTPUT_DIRECTORY ${dir})
endfunction()
set_target_properties(quelnix_plugin_stream PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

quelnix_plugin(quelnix_ladspa plugins/ladspa_plugin.cpp ${QUELNIX_LADSPA_BUILD_DIR} ${QUELNIX_LADSPA_DIR})
quelnix_plugin(quelnix_lv2 plugins/lv2_plugin.cpp ${QUELNIX_LV2_BUILD_DIR}
  ${QUELNIX_LV2_DIR}/${QUELNIX_LV2_BUNDLE})

# The bundle's TTL is written from the same port list as the binary.
add_executable(lv2_ttl plugins/lv2_ttl.cpp)
target_include_directories(lv2_ttl PRIVATE include plugins)
set(QUELNIX_LV2_TTL ${QUELNIX_LV2_BUILD_DIR}/manifest.ttl ${QUELNIX_LV2_BUILD_DIR}/quelnix.ttl
  ${QUELNIX_LV2_BUILD_DIR}/presets.ttl)
add_custom_command(OUTPUT ${QUELNIX_LV2_TTL}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUELNIX_LV2_BUILD_DIR}
  COMMAND lv2_ttl ${QUELNIX_LV2_BUILD_DIR} quelnix.so
  DEPENDS lv2_ttl
  COMMENT "Writing the LV2 bundle's TTL")
add_custom_target(quelnix_lv2_ttl ALL DEPENDS ${QUELNIX_LV2_TTL})
add_dependencies(quelnix_lv2 quelnix_lv2_ttl)
install(FILES ${QUELNIX_LV2_TTL} DESTINATION ${QUELNIX_LV2_DIR}/${QUELNIX_LV2_BUNDLE})

# The PipeWire configuration, installed with the plugin's full path in the
# prefix it is installed into (worked out at install time, so that
# --prefix counts): PipeWire finds the plugin in any prefix.
set(QUELNIX_PIPEWIRE_DIR ${CMAKE_INSTALL_DATADIR}/quelnix/pipewire)
install(CODE "set(QUELNIX_LADSPA_DIR \"${QUELNIX_LADSPA_DIR}\")
  set(QUELNIX_PIPEWIRE_CONF \"${CMAKE_SOURCE_DIR}/contrib/pipewire/quelnix-mic.conf\")
  set(QUELNIX_PIPEWIRE_STAGE \"${CMAKE_BINARY_DIR}/pipewire\")
  set(QUELNIX_PIPEWIRE_DIR \"${QUELNIX_PIPEWIRE_DIR}\")")
install(SCRIPT cmake/install_pipewire.cmake)

if(QUELNIX_TESTS)
  # Runs the stream API on a file, compares outputs, aligns recordings.
  add_executable(stream_reference tests/stream_reference.cpp)
  target_link_libraries(stream_reference PRIVATE quelnix PkgConfig::SNDFILE)

  # Hosts are not built with the sanitizers, so the scripts load the
  # runtime first into each process that loads a plugin (QUELNIX_HOST_PRELOAD).
  set(QUELNIX_HOST_ENV "QUELNIX_HOST_PRELOAD=")
  set(QUELNIX_PIPEWIRE_ENV "")
  if(QUELNIX_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
      OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(QUELNIX_HOST_ENV "QUELNIX_HOST_PRELOAD=${asan_runtime}")
    # A sanitized denoiser takes about a quarter of each 10 ms of audio:
    # smaller quanta than the default would miss their deadlines.
    set(QUELNIX_PIPEWIRE_ENV "QUELNIX_PIPEWIRE_PASSES=48000:1024 44100:1024")
  endif()

  add_executable(test_ladspa_plugin tests/test_ladspa_plugin.cpp)
  target_link_libraries(test_ladspa_plugin PRIVATE quelnix GTest::gtest_main ${CMAKE_DL_LIBS})
  target_compile_definitions(test_ladspa_plugin PRIVATE
    QUELNIX_LADSPA_PLUGIN="$<TARGET_FILE:quelnix_ladspa>" QUELNIX_LV2_PLUGIN="$<TARGET_FILE:quelnix_lv2>")
  target_include_directories(test_ladspa_plugin PRIVATE ${LV2_INCLUDE_DIRS})
  add_dependencies(test_ladspa_plugin quelnix_ladspa quelnix_lv2)
  gtest_discover_tests(test_ladspa_plugin DISCOVERY_TIMEOUT 60 PROPERTIES LABELS plugins)

  add_test(NAME plugin_hosts_test
    COMMAND ${CMAKE_SOURCE_DIR}/tests/plugin_hosts_test.sh ${CMAKE_BINARY_DIR} $<TARGET_FILE:stream_reference>)
  set_tests_properties(plugin_hosts_test PROPERTIES LABELS plugins ENVIRONMENT "${QUELNIX_HOST_ENV}")

  # The installation test runs the installed plugins in the same hosts.
  set_property(TEST install_test APPEND PROPERTY ENVIRONMENT "${QUELNIX_HOST_ENV}")

  # Exit status 77: no private PipeWire instance could be started here.
  add_test(NAME pipewire_test
    COMMAND ${CMAKE_SOURCE_DIR}/tests/pipewire_test.sh ${CMAKE_BINARY_DIR} $<TARGET_FILE:stream_reference>)
  # Alone, as the machine's load decides whether PipeWire keeps up.
  set_tests_properties(pipewire_test PROPERTIES LABELS plugins SKIP_RETURN_CODE 77 TIMEOUT 300 RUN_SERIAL ON
    ENVIRONMENT "${QUELNIX_HOST_ENV};${QUELNIX_PIPEWIRE_ENV}")
endif()

# The real-time margin at small quanta, through the stream and the plugin.
if(QUELNIX_BENCHMARKS)
  add_executable(bench_margin bench/bench_margin.cpp)
  target_include_directories(bench_margin PRIVATE tests ${LADSPA_INCLUDE_DIR})
  target_link_libraries(bench_margin PRIVATE quelnix ${CMAKE_DL_LIBS})
  target_compile_definitions(bench_margin PRIVATE QUELNIX_LADSPA_PLUGIN="$<TARGET_FILE:quelnix_ladspa>")
  add_dependencies(bench_margin quelnix_ladspa)
endif()
