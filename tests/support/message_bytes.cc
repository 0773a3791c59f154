/*
 * Tests what a message holds by laying the expected fields over a zeroed image of the wanted
 * length and comparing it with the captured bytes. header_fields() supplies the entries for the
 * first twelve bytes, to which a caller adds the body's own. The stamp differs on every run, so
 * message_matches() asks only that it is not all zero.
 */
#include "support/message_bytes.h"

#include <unistd.h>

#include <cstring>
#include <sstream>

#include "platform/sys/sysmgr.h"

namespace morva::test {

namespace {
constexpr size_t kStampOffset = 12;
constexpr size_t kStampWidth = 8;
}  // namespace

uint64_t own_epid() {
  return ksink_get_epid(getpid());
}

std::vector<field> header_fields(uint16_t minor) {
  return {u16_at(0, 38), u16_at(2, minor), u32_at(4, static_cast<uint32_t>(getpid())),
          u32_at(8, ksink_get_epid(getpid()))};
}

uint64_t read_u64(const std::vector<uint8_t>& bytes, size_t off) {
  uint64_t v = 0;
  // Bytes past the end read as 0, so a short message and a stored zero look alike to the caller.
  if (off + 8 <= bytes.size()) memcpy(&v, bytes.data() + off, 8);
  return v;
}

uint32_t read_u32(const std::vector<uint8_t>& bytes, size_t off) {
  uint32_t v = 0;
  if (off + 4 <= bytes.size()) memcpy(&v, bytes.data() + off, 4);
  return v;
}

::testing::AssertionResult message_matches(const std::vector<uint8_t>& actual, size_t length,
                                           const std::vector<field>& fields) {
  // The size is settled first, since the loop below indexes both buffers up to `length`.
  if (actual.size() != length) {
    return ::testing::AssertionFailure()
           << "message is " << actual.size() << " bytes, expected " << length;
  }
  std::vector<uint8_t> expected(length, 0);
  for (const field& f : fields) {
    // A field ending exactly at `length` still fits: offset 16 with width 8 passes for 24 bytes
    // but not for 23.
    if (f.offset + f.width > length) {
      return ::testing::AssertionFailure() << "field at " << f.offset << " beyond the message";
    }
    if (!f.bytes.empty()) {
      memcpy(expected.data() + f.offset, f.bytes.data(), f.width);
    } else {
      // The value is narrowed before its bytes are copied, so the low part is taken whatever the
      // host's byte order: 0x12345 at width 2 is stored as 0x2345.
      uint8_t raw[8];
      const uint8_t v8 = static_cast<uint8_t>(f.value);
      const uint16_t v16 = static_cast<uint16_t>(f.value);
      const uint32_t v32 = static_cast<uint32_t>(f.value);
      const uint64_t v64 = f.value;
      switch (f.width) {
        case 1:
          memcpy(raw, &v8, 1);
          break;
        case 2:
          memcpy(raw, &v16, 2);
          break;
        case 4:
          memcpy(raw, &v32, 4);
          break;
        default:
          memcpy(raw, &v64, 8);
          break;
      }
      memcpy(expected.data() + f.offset, raw, f.width);
    }
  }
  std::ostringstream diff;
  bool stamp_written = false;
  for (size_t i = 0; i < length; ++i) {
    if (i >= kStampOffset && i < kStampOffset + kStampWidth) {
      // One nonzero byte among the eight is enough to count as written.
      stamp_written |= actual[i] != 0;
      continue;
    }
    if (actual[i] != expected[i]) {
      diff << " [" << i << "]=0x" << std::hex << int(actual[i]) << " want 0x" << int(expected[i])
           << std::dec;
    }
  }
  if (!stamp_written) diff << " stamp left zero";
  if (!diff.str().empty()) return ::testing::AssertionFailure() << "differs:" << diff.str();
  return ::testing::AssertionSuccess();
}

}  // namespace morva::test
