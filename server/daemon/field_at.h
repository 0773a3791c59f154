// Requests and their records arrive as bytes with no alignment promise: every field is read by
// copying it out, never through a cast pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace morva::server {

template <class T>
T field_at(const void* bytes, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(bytes) + offset, sizeof v);
  return v;
}

}  // namespace morva::server
