# file: whole-file denoising tool, tests, benchmark and installation

# ------------------------------------------------------------------- tool
# Built on the static library: besides the public calls it uses the one
# writer, the VAD file and the sound-format names.
add_executable(quelnix-denoise tools/quelnix-denoise/main.cpp tools/quelnix-denoise/arguments.cpp
  tools/quelnix-denoise/progress.cpp tools/quelnix-denoise/raw_stream.cpp)
target_link_libraries(quelnix-denoise PRIVATE quelnix_static)

# ------------------------------------------------------------ installation
include(CMakePackageConfigHelpers)

set_target_properties(quelnix PROPERTIES EXPORT_NAME quelnix)
install(TARGETS quelnix EXPORT quelnixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS quelnix-denoise RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/quelnix.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(QUELNIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quelnix)
install(EXPORT quelnixTargets NAMESPACE quelnix:: DESTINATION ${QUELNIX_CMAKE_DIR})
configure_package_config_file(cmake/quelnixConfig.cmake.in ${CMAKE_BINARY_DIR}/quelnixConfig.cmake
  INSTALL_DESTINATION ${QUELNIX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/quelnixConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/quelnixConfig.cmake ${CMAKE_BINARY_DIR}/quelnixConfigVersion.cmake
  DESTINATION ${QUELNIX_CMAKE_DIR})

# The prefix is found from the .pc file's own place, so the file stays right
# whatever --prefix or DESTDIR the installation is given.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QUELNIX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH QUELNIX_PC_UP "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  set(QUELNIX_PC_PREFIX "\${pcfiledir}/${QUELNIX_PC_UP}")
endif()
configure_file(cmake/quelnix.pc.in ${CMAKE_BINARY_DIR}/quelnix.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/quelnix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ------------------------------------------------------------------ tests
if(QUELNIX_TESTS)
  quelnix_test(test_file_path)
  add_test(NAME cli_test
    COMMAND ${CMAKE_SOURCE_DIR}/tests/cli_test.sh $<TARGET_FILE:quelnix-denoise>)
  set_tests_properties(cli_test PROPERTIES LABELS cli)
  add_test(NAME cli_files_test
    COMMAND ${CMAKE_SOURCE_DIR}/tests/cli_files_test.sh $<TARGET_FILE:quelnix-denoise>)
  set_tests_properties(cli_files_test PROPERTIES LABELS cli)
  # A program built against an installed sanitizer build needs the same
  # runtime, so it is compiled with the same flags.
  set(QUELNIX_CLIENT_FLAGS "")
  if(QUELNIX_SANITIZE)
    set(QUELNIX_CLIENT_FLAGS "-fsanitize=address,undefined")
  endif()
  add_test(NAME install_test
    COMMAND ${CMAKE_SOURCE_DIR}/tests/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_COMMAND} "${QUELNIX_CLIENT_FLAGS}")
  set_tests_properties(install_test PROPERTIES LABELS install)
endif()

if(QUELNIX_BENCHMARKS)
  quelnix_bench(bench_file)
endif()
