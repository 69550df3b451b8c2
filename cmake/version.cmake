# The release version is the public header's QUELNIX_VERSION_* macros: one
# place to raise it. Sets QUELNIX_VERSION ("MAJOR.MINOR.PATCH") for the
# native build and the WebAssembly one.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../include/quelnix.h QUELNIX_VERSION_LINES
     REGEX "^#define QUELNIX_VERSION_(MAJOR|MINOR|PATCH) ")
string(REGEX REPLACE ".*MAJOR ([0-9]+).*MINOR ([0-9]+).*PATCH ([0-9]+).*" "\\1.\\2.\\3"
       QUELNIX_VERSION "${QUELNIX_VERSION_LINES}")
