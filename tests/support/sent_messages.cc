/*
 * Turns what the platform's test interface captured into flat structs for request tests, and hands
 * the faults they inject on to it.
 */
#include "support/sent_messages.h"

#include "platform/testing/platform_test.h"

namespace morva::test {

std::vector<sent_message> sent_messages() {
  std::vector<sent_message> out;
  for (auto& m : platform_test::captured_messages()) {
    out.push_back({m.handle, m.dest.node, m.dest.sap, m.opcode, std::move(m.bytes), m.result});
  }
  return out;
}

void refuse_send(uint32_t nth, int result, int error) {
  platform_test::fail_mts_send(result, error, 1, nth);
}

int log_lines_containing(const std::string& text) {
  int n = 0;
  for (const auto& line : platform_test::log_lines()) {
    // Entries of another kind are skipped, and a line holding the text twice counts once.
    if (line.kind == 'M' && line.text.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace morva::test
