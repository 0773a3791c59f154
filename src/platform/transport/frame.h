// The frame that carries one message on a transport socket: this header, then exactly `length`
// bytes of message.  The stream is only ever read a whole frame at a time, so a frame that fails
// its checks leaves the connection unusable and it is given up rather than resynchronised.
#pragma once

#include <cstdint>

namespace morva::platform::transport {

constexpr uint32_t kFrameMagic = 0x4D545331;  // "MTS1"

struct Frame {
  uint32_t magic;
  uint32_t opcode;
  uint32_t node;
  uint32_t sap;
  uint32_t length;
  uint32_t check;  // ~(magic ^ opcode ^ length): catches a stream that lost its place
};
static_assert(sizeof(Frame) == 24, "frame header is six words");

inline uint32_t frame_check(const Frame& f) {
  return ~(f.magic ^ f.opcode ^ f.length);
}

}  // namespace morva::platform::transport
