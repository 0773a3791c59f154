// Checks a captured request byte for byte against fields placed at raw offsets, independently of
// the structs the library builds it from: every byte that no field names must be zero.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morva::test {

// One expected field: `width` bytes (1, 2, 4 or 8) holding `value` in host order, or, when
// `bytes` is not empty, those exact bytes.
struct field {
  size_t offset;
  size_t width;
  uint64_t value;
  std::string bytes;
};

inline field u8_at(size_t off, uint64_t v) {
  return {off, 1, v, {}};
}
inline field u16_at(size_t off, uint64_t v) {
  return {off, 2, v, {}};
}
inline field u32_at(size_t off, uint64_t v) {
  return {off, 4, v, {}};
}
inline field u64_at(size_t off, uint64_t v) {
  return {off, 8, v, {}};
}
inline field bytes_at(size_t off, std::string b) {
  return {off, b.size(), 0, std::move(b)};
}

// The common header with `minor`: major 38, pid, epid.  The stamp (bytes 12..19) is the clock's
// and is left out of the byte comparison; check_message tests that it was written.
std::vector<field> header_fields(uint16_t minor);

// The sending process's endpoint id as bodies carry it.
uint64_t own_epid();

// Compares `actual` with a message of `length` bytes made of `fields` and zeros elsewhere,
// ignoring the stamp; reports each differing byte range.
::testing::AssertionResult message_matches(const std::vector<uint8_t>& actual, size_t length,
                                           const std::vector<field>& fields);

uint64_t read_u64(const std::vector<uint8_t>& bytes, size_t off);
uint32_t read_u32(const std::vector<uint8_t>& bytes, size_t off);

}  // namespace morva::test
