// The library's version, as the public header's macros state it.
#include "quelnix.h"

namespace {

// True when `text` is exactly the three numbers joined by dots, so the
// string and the numbers cannot drift apart.
constexpr bool spells(const char *text, int major, int minor, int patch) {
    const int parts[3] = {major, minor, patch};
    for (int k = 0; k < 3; k++) {
        if (*text < '0' || *text > '9') return false;
        int value = 0;
        while (*text >= '0' && *text <= '9') value = value * 10 + (*text++ - '0');
        if (value != parts[k] || *text != (k < 2 ? '.' : '\0')) return false;
        if (k < 2) text++;
    }
    return true;
}

static_assert(spells(QUELNIX_VERSION_STRING, QUELNIX_VERSION_MAJOR, QUELNIX_VERSION_MINOR, QUELNIX_VERSION_PATCH),
              "QUELNIX_VERSION_STRING must be QUELNIX_VERSION_MAJOR.MINOR.PATCH");

}  // namespace

extern "C" const char *quelnix_version(int *major, int *minor, int *patch) {
    if (major != nullptr) *major = QUELNIX_VERSION_MAJOR;
    if (minor != nullptr) *minor = QUELNIX_VERSION_MINOR;
    if (patch != nullptr) *patch = QUELNIX_VERSION_PATCH;
    return QUELNIX_VERSION_STRING;
}
