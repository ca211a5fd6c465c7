// toml++'s compiled part, built into the core: Debian ships toml++ as a
// shared library only, and every role of the executable would map it. The
// core's users include its headers without their definitions
// (TOML_HEADER_ONLY=0); this file holds those definitions once.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
