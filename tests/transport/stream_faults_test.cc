// What a receiver makes of a peer that does not speak the framing properly: a clear error, a log
// line, and never a partial message handed over.

#include <thread>

#include "transport/transport_fixture.h"

namespace morva::test {
namespace {

// Feeds hand-written bytes to a receiver and checks the error, the log and the state of the
// connection afterwards. Each StreamCase is written through the raw socket, which is then closed
// or left silent, and receive_one() reads the accepted side. Two further tests cover a valid
// handmade frame and a close during a blocked read.
struct StreamCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool close_after;
  int expected_error;
  const char* log_fragment;  // null: nothing to report
  friend void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class StreamFaultTest : public RawPeerTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamFaultTest, RefusedWholeAndConnectionGivenUp) {
  const StreamCase& c = GetParam();
  // Cases that leave the socket open end only by this timeout if the receiver waits for more
  // bytes, so it is kept short.
  platform_test::set_mts_message_timeout_ms(200);
  connect_raw();
  write_raw(c.bytes);
  if (c.close_after) close_raw();
  Received r = receive_one(server_side_);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, c.expected_error) << strerror(r.error);
  EXPECT_TRUE(r.bytes.empty());
  if (c.log_fragment != nullptr) {
    EXPECT_TRUE(transport_logged(c.log_fragment)) << c.log_fragment;
  } else {
    EXPECT_TRUE(platform_test::log_lines().empty());
  }
  // A close between messages breaks no frame, so the check for a lost place does not apply to it.
  if (c.expected_error != EPIPE) {
    // The stream has lost its place: later reads refuse rather than guess at a frame.
    Received again = receive_one(server_side_);
    EXPECT_EQ(again.rc, -1);
    EXPECT_EQ(again.error, ECONNRESET);
  }
}

// The stalled and cut messages announce 100 bytes and deliver 10. The last two cases send a header
// alone on an open socket: EPROTO and EMSGSIZE must come from the header, as waiting for the body
// would give ETIMEDOUT.
INSTANTIATE_TEST_SUITE_P(
    Streams, StreamFaultTest,
    ::testing::Values(
        StreamCase{"closed_between_messages", {}, true, EPIPE, nullptr},
        StreamCase{"closed_inside_header", {1, 2, 3, 4, 5}, true, ECONNRESET, "header cut short"},
        StreamCase{"closed_inside_message", concat(frame_of(100), pattern_bytes(10, 0)), true,
                   ECONNRESET, "message of 100 bytes cut short"},
        StreamCase{"stalled_inside_message", concat(frame_of(100), pattern_bytes(10, 0)), false,
                   ETIMEDOUT, "message of 100 bytes cut short"},
        StreamCase{"stalled_inside_header", {1, 2, 3}, false, ETIMEDOUT, "header cut short"},
        StreamCase{"not_a_frame", frame_of(4, 0x12345678), false, EPROTO, "not a transport"},
        StreamCase{"frame_over_limit", frame_of(MTS_MAX_MESSAGE + 1), false, EMSGSIZE,
                   "exceeds 972920"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(RawPeerTest, WellFormedFrameFromAPlainSocketIsAccepted) {
  connect_raw();
  write_raw(concat(frame_of(5), {1, 2, 3, 4, 5}));
  Received r = receive_one(server_side_);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST_F(TransportTest, CloseWakesABlockedReader) {
  connect_pair();
  Received r{};
  std::thread reader([&] { r = receive_one(server_side_, 16); });
  // Nothing is ever sent, so the pause gives the reader time to block in mts_recv() before the
  // close.
  usleep(50000);
  ASSERT_EQ(mts_close(server_side_), 0);
  reader.join();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, EBADF);
  // Cleared only after the join, because the reader thread reads this member when it starts.
  server_side_ = MTS_NO_HANDLE;
}

}  // namespace
}  // namespace morva::test
