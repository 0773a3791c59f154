// What a receiver makes of a peer that does not speak the framing properly: a clear error, a log
// line, and never a partial message handed over.

#include <sys/socket.h>
#include <sys/un.h>

#include <thread>

#include "platform/transport/frame.h"
#include "transport/transport_fixture.h"

namespace morva::test {
namespace {

using platform::transport::Frame;
using platform::transport::frame_check;
using platform::transport::kFrameMagic;

std::vector<uint8_t> frame_bytes(uint32_t length, uint32_t magic = kFrameMagic) {
  Frame f{magic, MTS_OPC_MORVA, MTS_RIB_NODE, MTS_RIB_SAP, length, 0};
  f.check = frame_check(f);
  std::vector<uint8_t> v(sizeof f);
  memcpy(v.data(), &f, sizeof f);
  return v;
}

class RawPeerTest : public TransportTest {
 protected:
  // Connects a plain socket to the listener, the way a foreign or broken peer would.
  void connect_raw() {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    ASSERT_EQ(mts_socket_path(&kRib, sun.sun_path, sizeof sun.sun_path), 0);
    raw_ = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(raw_, 0);
    ASSERT_EQ(connect(raw_, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    ASSERT_EQ(mts_accept(listener_, &server_side_, nullptr), 0);
  }
  void write_raw(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(send(raw_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  void close_raw() {
    close(raw_);
    raw_ = -1;
  }
  void TearDown() override {
    if (raw_ >= 0) close(raw_);
    TransportTest::TearDown();
  }
  int raw_ = -1;
};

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
  if (c.expected_error != EPIPE) {
    // The stream has lost its place: later reads refuse rather than guess at a frame.
    Received again = receive_one(server_side_);
    EXPECT_EQ(again.rc, -1);
    EXPECT_EQ(again.error, ECONNRESET);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamFaultTest,
    ::testing::Values(
        StreamCase{"closed_between_messages", {}, true, EPIPE, nullptr},
        StreamCase{"closed_inside_header", {1, 2, 3, 4, 5}, true, ECONNRESET, "header cut short"},
        StreamCase{"closed_inside_message", concat(frame_bytes(100), pattern_bytes(10, 0)), true,
                   ECONNRESET, "message of 100 bytes cut short"},
        StreamCase{"stalled_inside_message", concat(frame_bytes(100), pattern_bytes(10, 0)), false,
                   ETIMEDOUT, "message of 100 bytes cut short"},
        StreamCase{"stalled_inside_header", {1, 2, 3}, false, ETIMEDOUT, "header cut short"},
        StreamCase{"not_a_frame", frame_bytes(4, 0x12345678), false, EPROTO, "not a transport"},
        StreamCase{"frame_over_limit", frame_bytes(MTS_MAX_MESSAGE + 1), false, EMSGSIZE,
                   "exceeds 972920"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(RawPeerTest, WellFormedFrameFromAPlainSocketIsAccepted) {
  connect_raw();
  write_raw(concat(frame_bytes(5), {1, 2, 3, 4, 5}));
  Received r = receive_one(server_side_);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST_F(TransportTest, CloseWakesABlockedReader) {
  connect_pair();
  Received r{};
  std::thread reader([&] { r = receive_one(server_side_, 16); });
  usleep(50000);
  ASSERT_EQ(mts_close(server_side_), 0);
  reader.join();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, EBADF);
  server_side_ = MTS_NO_HANDLE;
}

}  // namespace
}  // namespace morva::test
