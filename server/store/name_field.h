// The 33-byte name fields of tables and clients: a name fits when it leaves room for its
// terminator, and is stored zero-filled after it so that readers may compare whole fields.
#pragma once

#include <morva/layout.h>

#include <cstring>

namespace morva::store {

inline bool name_fits(const char* name) {
  return name != nullptr && std::strlen(name) < MORVA_NAME_LEN;
}

// False, leaving `dest` as it was, when `src` does not fit.
inline bool copy_name(char (&dest)[MORVA_NAME_LEN], const char* src) {
  if (!name_fits(src)) return false;
  std::memset(dest, 0, sizeof dest);
  std::memcpy(dest, src, std::strlen(src));
  return true;
}

}  // namespace morva::store
