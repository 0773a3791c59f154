// Names in shared records are fixed 33-byte fields that the server fills; a full field carries no
// terminator, so comparisons never read past it.
#pragma once

#include <morva/layout.h>
#include <string.h>

inline bool morva_name_equals(const char (&field)[MORVA_NAME_LEN], const char* name) {
  return memchr(field, '\0', MORVA_NAME_LEN) && strncmp(field, name, MORVA_NAME_LEN) == 0;
}

// A name a 33-byte field can hold, terminator included; `name` is not null.
inline bool morva_name_fits(const char* name) {
  return strnlen(name, MORVA_NAME_LEN) < MORVA_NAME_LEN;
}
