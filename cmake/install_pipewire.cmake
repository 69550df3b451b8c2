# Run by cmake --install: writes the PipeWire configuration with the full
# path of the LADSPA plugin in the prefix being installed into, and
# installs it (DESTDIR applies, as to every installed file).
if(IS_ABSOLUTE "${QUELNIX_LADSPA_DIR}")
  set(ladspa_dir "${QUELNIX_LADSPA_DIR}")
else()
  set(ladspa_dir "${CMAKE_INSTALL_PREFIX}/${QUELNIX_LADSPA_DIR}")
endif()
file(READ "${QUELNIX_PIPEWIRE_CONF}" conf)
string(REPLACE "plugin = quelnix\n" "plugin = ${ladspa_dir}/quelnix.so\n" written "${conf}")
if(written STREQUAL conf)
  message(FATAL_ERROR "${QUELNIX_PIPEWIRE_CONF} has no line 'plugin = quelnix'")
endif()
file(WRITE "${QUELNIX_PIPEWIRE_STAGE}/quelnix-mic.conf" "${written}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${QUELNIX_PIPEWIRE_DIR}" TYPE FILE
     FILES "${QUELNIX_PIPEWIRE_STAGE}/quelnix-mic.conf")
