// The owner's calls that never wait: a receive that assembles a message from whatever has arrived,
// keeping it on the handle between calls, and a send that queues what a peer does not read.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>

#include "platform/transport/frame.h"
#include "transport/transport_fixture.h"

namespace morva::test {
namespace {

using platform::transport::Frame;

// What one mts_recv_nb call gave.
struct Step {
  int rc;
  int error;
  mts_recv_info info;
  const void* message;
};

class NonBlockingReceiveTest : public RawPeerTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(connect_raw());
    buffer_.assign(MTS_MAX_MESSAGE, 0xEE);
  }
  // Waits until the bytes written so far are readable on the server side, so that a receive
  // sees them rather than racing the kernel.
  void settle() {
    pollfd pfd{mts_handle_fd(server_side_), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
  }

  // With hand_over the transport says where the message is; otherwise it copies it to buffer_.
  Step step(uint32_t capacity = MTS_MAX_MESSAGE, bool hand_over = false) {
    Step s{};
    errno = 0;
    s.rc = mts_recv_nb(server_side_, &s.info, buffer_.data(), capacity,
                       hand_over ? &s.message : nullptr);
    s.error = errno;
    if (!hand_over) s.message = buffer_.data();
    return s;
  }

  static std::vector<uint8_t> delivered(const Step& s) {
    const auto* p = static_cast<const uint8_t*>(s.message);
    return {p, p + s.info.length};
  }

  std::vector<uint8_t> buffer_;
};

struct SplitCase {
  const char* name;
  size_t body;
  size_t piece;
  friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
};

class SplitFrameTest : public NonBlockingReceiveTest,
                       public ::testing::WithParamInterface<std::tuple<SplitCase, bool>> {};

// Until the last piece every call delivers nothing; then one call delivers all of it, exactly,
// whatever the pieces cut through (header, body, both).  The pieces come from another thread, a
// millisecond apart, so that the receiver sees the message at many stages.
TEST_P(SplitFrameTest, ArrivesWholeAfterTheLastPiece) {
  const SplitCase& c = std::get<0>(GetParam());
  const bool hand_over = std::get<1>(GetParam());
  const std::vector<uint8_t> body = pattern_bytes(c.body, 3);
  const std::vector<uint8_t> bytes = framed(body);
  std::atomic<size_t> written{0};
  std::atomic<size_t> waits{0};
  std::thread writer([&] {
    for (size_t at = 0; at < bytes.size();) {
      const size_t n = std::min(c.piece, bytes.size() - at);
      if (send(raw_, bytes.data() + at, n, MSG_NOSIGNAL) != ssize_t(n)) return;
      at += n;
      written.store(at);
      // On a busy machine the receiver may not run between two pieces; the first piece waits
      // until it has been seen unfinished, so that every case looks at a message in progress.
      const auto seen_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (at < bytes.size() && waits.load() == 0 &&
             std::chrono::steady_clock::now() < seen_until) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Step s{};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    pollfd pfd{mts_handle_fd(server_side_), POLLIN, 0};
    poll(&pfd, 1, 100);
    s = step(MTS_MAX_MESSAGE, hand_over);
    if (s.rc != 0) break;
    if (written.load() != 0) ++waits;
  }
  writer.join();
  ASSERT_EQ(s.rc, 1) << strerror(s.error);
  EXPECT_EQ(written.load(), bytes.size());
  EXPECT_EQ(s.info.length, body.size());
  EXPECT_EQ(s.info.opcode, MTS_OPC_MORVA);
  EXPECT_EQ(s.info.dest.node, MTS_RIB_NODE);
  EXPECT_EQ(s.info.dest.sap, MTS_RIB_SAP);
  EXPECT_EQ(s.info.peer.pid, getpid());
  EXPECT_TRUE(delivered(s) == body);
  if (bytes.size() > c.piece) {
    EXPECT_GT(waits.load(), 0u);
  }
  // Nothing left over: no message is in progress and the next call finds none.
  EXPECT_EQ(mts_recv_time_left(server_side_), -1);
  EXPECT_EQ(step().rc, 0);
}

const SplitCase kSplits[] = {
    {"one_byte_at_a_time", 40, 1},
    {"header_cut_inside", 100, 7},
    {"header_whole_then_body_pieces", 3000, 24},
    {"empty_message_in_bytes", 0, 5},
    {"large_message_in_odd_pieces", 300001, 65537},
    {"largest_message_in_halves", MTS_MAX_MESSAGE, MTS_MAX_MESSAGE / 2 + 12},
};

INSTANTIATE_TEST_SUITE_P(Pieces, SplitFrameTest,
                         ::testing::Combine(::testing::ValuesIn(kSplits), ::testing::Bool()),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).name) +
                                  (std::get<1>(p.param) ? "_handed_over" : "_copied");
                         });

// A message that is all there when its header is read goes straight into the caller's buffer.
TEST_F(NonBlockingReceiveTest, AMessageAllThereIsHandedOverInTheCallersBuffer) {
  const std::vector<uint8_t> bytes = framed(pattern_bytes(5000, 9));
  write_raw(bytes.data(), bytes.size());
  settle();
  Step s = step(MTS_MAX_MESSAGE, true);
  ASSERT_EQ(s.rc, 1);
  EXPECT_EQ(s.message, buffer_.data());
  EXPECT_EQ(delivered(s), pattern_bytes(5000, 9));
}

TEST_F(NonBlockingReceiveTest, MessagesBackToBackAreDeliveredOneCallEach) {
  std::vector<uint8_t> both = framed(pattern_bytes(10, 1));
  const std::vector<uint8_t> second = framed(pattern_bytes(20, 2));
  both.insert(both.end(), second.begin(), second.end());
  write_raw(both.data(), both.size());
  settle();
  Step a = step();
  ASSERT_EQ(a.rc, 1);
  EXPECT_EQ(delivered(a), pattern_bytes(10, 1));
  Step b = step();
  ASSERT_EQ(b.rc, 1);
  EXPECT_EQ(delivered(b), pattern_bytes(20, 2));
  EXPECT_EQ(step().rc, 0);
}

TEST_F(NonBlockingReceiveTest, QuietConnectionNeedsMoreAndHasNothingInProgress) {
  EXPECT_EQ(step().rc, 0);
  EXPECT_EQ(mts_recv_time_left(server_side_), -1);
}

// A message that does not fit is consumed whole and refused; the stream keeps its place.
TEST_F(NonBlockingReceiveTest, TooLongForTheBufferIsDroppedAndTheNextArrives) {
  std::vector<uint8_t> bytes = framed(pattern_bytes(100, 4));
  const std::vector<uint8_t> next = framed(pattern_bytes(8, 5));
  write_raw(bytes.data(), 50);
  settle();
  EXPECT_EQ(step(64).rc, 0);
  write_raw(bytes.data() + 50, bytes.size() - 50);
  write_raw(next.data(), next.size());
  settle();
  Step s = step(64);
  EXPECT_EQ(s.rc, -1);
  EXPECT_EQ(s.error, EMSGSIZE);
  EXPECT_EQ(s.info.length, 100u);
  EXPECT_TRUE(transport_logged("message of 100 bytes dropped"));
  Step n = step(64);
  ASSERT_EQ(n.rc, 1) << strerror(n.error);
  EXPECT_EQ(delivered(n), pattern_bytes(8, 5));
}

struct EndCase {
  const char* name;
  size_t written;  // bytes of a 100-byte message's frame written before the end
  bool hang_up;    // the peer closes; otherwise it stays silent past the timeout
  int error;
  const char* log_fragment;  // null: an orderly end, not reported
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class StreamEndTest : public NonBlockingReceiveTest,
                      public ::testing::WithParamInterface<EndCase> {};

TEST_P(StreamEndTest, EndsWithTheRightErrorAndStaysEnded) {
  const EndCase& c = GetParam();
  platform_test::set_mts_message_timeout_ms(30);
  const std::vector<uint8_t> bytes = framed(pattern_bytes(100, 6));
  if (c.written != 0) {
    write_raw(bytes.data(), c.written);
    settle();
    ASSERT_EQ(step().rc, 0);
  }
  if (c.hang_up) close_raw();
  Step s{};
  // Bounded: the timeout is 30 ms and every call costs one non-blocking read.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    if (!c.hang_up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s = step();
  } while (s.rc == 0 && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(s.rc, -1);
  EXPECT_EQ(s.error, c.error) << strerror(s.error);
  if (c.log_fragment != nullptr) {
    EXPECT_TRUE(transport_logged(c.log_fragment)) << c.log_fragment;
  } else {
    EXPECT_FALSE(transport_logged("cut short"));
  }
  Step again = step();
  EXPECT_EQ(again.rc, -1);
  EXPECT_NE(again.error, 0);
}

const EndCase kEnds[] = {
    {"closed_between_messages", 0, true, EPIPE, nullptr},
    {"closed_inside_the_header", 10, true, ECONNRESET, "message header cut short"},
    {"closed_inside_the_body", 60, true, ECONNRESET, "message of 100 bytes cut short"},
    {"stalled_inside_the_header", 10, false, ETIMEDOUT, "message header cut short"},
    {"stalled_inside_the_body", 60, false, ETIMEDOUT, "message of 100 bytes cut short"},
};

INSTANTIATE_TEST_SUITE_P(Ends, StreamEndTest, ::testing::ValuesIn(kEnds),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(NonBlockingReceiveTest, NotAFrameIsRefusedAtOnce) {
  std::vector<uint8_t> bytes = framed(pattern_bytes(10, 7));
  bytes[0] ^= 0xFF;
  write_raw(bytes.data(), bytes.size());
  settle();
  Step s = step();
  EXPECT_EQ(s.rc, -1);
  EXPECT_EQ(s.error, EPROTO);
  EXPECT_TRUE(transport_logged("not a transport frame"));
}

// Once the non-blocking receive holds part of a message, the blocking one must not read the
// rest as if it were a new frame.
TEST_F(NonBlockingReceiveTest, BlockingReceiveRefusesAMessageInProgress) {
  const std::vector<uint8_t> bytes = framed(pattern_bytes(30, 8));
  write_raw(bytes.data(), 12);
  settle();
  ASSERT_EQ(step().rc, 0);
  write_raw(bytes.data() + 12, bytes.size() - 12);
  Received blocking = receive_one(server_side_);
  EXPECT_EQ(blocking.rc, -1);
  EXPECT_EQ(blocking.error, EBUSY);
  settle();
  Step s = step();
  ASSERT_EQ(s.rc, 1);
  EXPECT_EQ(delivered(s), pattern_bytes(30, 8));
}

class NonBlockingSendTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    connect_pair();
  }
  int send_nb(const std::vector<uint8_t>& body, size_t limit, int* error) {
    errno = 0;
    int rc =
        mts_send_nb(server_side_, &kRib, MTS_OPC_MORVA, body.data(), uint32_t(body.size()), limit);
    *error = errno;
    return rc;
  }
  // The client reads every message, whole and in order, while this thread writes what waits
  // as the socket takes it.
  std::vector<std::vector<uint8_t>> drain(size_t expected) {
    std::vector<std::vector<uint8_t>> out;
    std::thread reader([&] {
      while (out.size() < expected) {
        Received r = receive_one(client_);
        if (r.rc != 0) break;
        out.push_back(r.bytes);
      }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mts_queued(server_side_) > 0 && std::chrono::steady_clock::now() < until) {
      pollfd pfd{mts_handle_fd(server_side_), POLLOUT, 0};
      poll(&pfd, 1, 100);
      EXPECT_GE(mts_flush(server_side_), 0) << strerror(errno);
    }
    reader.join();
    return out;
  }
};

// A peer that reads nothing: sends go on returning at once until the queue's bound, then the
// next message is refused whole; once the peer reads, everything accepted arrives, in order.
TEST_F(NonBlockingSendTest, APeerThatDoesNotReadFillsOnlyTheBoundedQueue) {
  constexpr size_t kMessage = 100000;
  constexpr size_t kLimit = 3 * (kMessage + sizeof(Frame)) + 64;
  constexpr int kMaxSends = 200;  // far beyond what a socket buffer and the queue hold
  int accepted = 0;
  int error = 0;
  for (int i = 0; i < kMaxSends; ++i) {
    if (send_nb(pattern_bytes(kMessage, uint8_t(i)), kLimit, &error) != 0) break;
    ++accepted;
  }
  ASSERT_LT(accepted, kMaxSends);
  EXPECT_EQ(error, ENOBUFS);
  EXPECT_GE(accepted, 3);  // the socket took some, the queue the rest
  const long queued = mts_queued(server_side_);
  EXPECT_GT(queued, 0);
  EXPECT_LE(size_t(queued), kLimit);
  // Refused whole: a smaller message that fits still goes, after the others.
  ASSERT_EQ(send_nb(pattern_bytes(10, 0xAA), kLimit, &error), 0) << strerror(error);

  auto got = drain(size_t(accepted) + 1);
  ASSERT_EQ(got.size(), size_t(accepted) + 1);
  for (int i = 0; i < accepted; ++i) EXPECT_EQ(got[size_t(i)], pattern_bytes(kMessage, uint8_t(i)));
  EXPECT_EQ(got.back(), pattern_bytes(10, 0xAA));
  EXPECT_EQ(mts_queued(server_side_), 0);
}

// A blocking send after queued frames writes them first, so the peer sees one ordered stream.
TEST_F(NonBlockingSendTest, ABlockingSendAfterQueuedFramesKeepsTheOrder) {
  constexpr size_t kMessage = 200000;
  int error = 0;
  int accepted = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(send_nb(pattern_bytes(kMessage, uint8_t(i)), 16 * kMessage, &error), 0);
    ++accepted;
  }
  ASSERT_GT(mts_queued(server_side_), 0);
  std::vector<std::vector<uint8_t>> got;
  std::thread reader([&] {
    for (int i = 0; i <= accepted; ++i) {
      Received r = receive_one(client_);
      if (r.rc != 0) break;
      got.push_back(r.bytes);
    }
  });
  const std::vector<uint8_t> last = pattern_bytes(33, 0x55);
  EXPECT_EQ(send_like_library(server_side_, last.data(), uint32_t(last.size()), nullptr, 0, &error),
            0);
  reader.join();
  ASSERT_EQ(got.size(), size_t(accepted) + 1);
  for (int i = 0; i < accepted; ++i) EXPECT_EQ(got[size_t(i)], pattern_bytes(kMessage, uint8_t(i)));
  EXPECT_EQ(got.back(), last);
  EXPECT_EQ(mts_queued(server_side_), 0);
}

TEST_F(NonBlockingSendTest, APeerThatIsGoneIsReportedAndItsQueueDropped) {
  constexpr size_t kMessage = 100000;
  int error = 0;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(send_nb(pattern_bytes(kMessage, 1), 1u << 24, &error), 0);
  ASSERT_GT(mts_queued(server_side_), 0);
  mts_close(client_);
  client_ = MTS_NO_HANDLE;
  errno = 0;
  EXPECT_EQ(mts_flush(server_side_), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(mts_queued(server_side_), 0);
  EXPECT_EQ(send_nb(pattern_bytes(10, 1), 1u << 24, &error), -1);
  EXPECT_EQ(error, EPIPE);
}

TEST_F(NonBlockingSendTest, ArgumentsAreCheckedLikeABlockingSend) {
  int error = 0;
  const std::vector<uint8_t> huge(MTS_MAX_MESSAGE + 1);
  EXPECT_EQ(send_nb(huge, 1u << 24, &error), -1);
  EXPECT_EQ(error, EMSGSIZE);
  EXPECT_EQ(mts_send_nb(server_side_, nullptr, MTS_OPC_MORVA, "x", 1, 1u << 20), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(mts_send_nb(listener_, &kRib, MTS_OPC_MORVA, "x", 1, 1u << 20), -1);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(mts_send_nb(0x12345, &kRib, MTS_OPC_MORVA, "x", 1, 1u << 20), -1);
  EXPECT_EQ(errno, EBADF);
  // A message larger than the bound is never accepted, even with nothing waiting.
  EXPECT_EQ(send_nb(pattern_bytes(100, 1), 100, &error), -1);
  EXPECT_EQ(error, ENOBUFS);
  EXPECT_EQ(mts_queued(server_side_), 0);
}

}  // namespace
}  // namespace morva::test
