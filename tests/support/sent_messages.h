// The request-side view of the platform's test interface: what the transport was offered, and
// the faults a request test injects.  A thin layer so request tests read as what they check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morva::test {

struct sent_message {
  uint32_t handle;
  uint32_t node;
  uint32_t sap;
  uint32_t opcode;
  std::vector<uint8_t> bytes;  // the message as the server receives it, pieces joined
  int result;                  // what mts_send answered
};

// Every well-formed message offered to the transport since the last reset, in order, refused
// ones included.
std::vector<sent_message> sent_messages();

// The nth send from now (0 = the next) is refused with `result` and errno `error`.
void refuse_send(uint32_t nth, int result, int error);

// Catalogue lines written since the last reset that contain `text`.
int log_lines_containing(const std::string& text);

}  // namespace morva::test
