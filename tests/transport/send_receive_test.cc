// Messages arrive whole, in order and byte for byte as sent, with the sender's credentials.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "transport/transport_fixture.h"

namespace morva::test {
namespace {

// Runs both ends of a connection inside the test process and compares what arrives with what was
// sent, along with credentials, size limits and error codes. Each test calls connect_pair() to
// fill client_ and server_side_, sends through send_like_library() and reads with receive_one(),
// which keeps errno beside the result. Tests that close a handle themselves set it to
// MTS_NO_HANDLE, so that TearDown() does not close it again.
TEST_F(TransportTest, ContiguousMessageArrivesWholeWithSenderCredentials) {
  connect_pair();
  auto message = pattern_bytes(100, 3);
  int error = 0;
  ASSERT_EQ(send_like_library(client_, message.data(), 100, nullptr, 0, &error), 0);

  Received r = receive_one(server_side_);
  ASSERT_EQ(r.rc, 0) << strerror(r.error);
  EXPECT_EQ(r.info.opcode, MTS_OPC_MORVA);
  EXPECT_EQ(r.info.dest.node, MTS_RIB_NODE);
  EXPECT_EQ(r.info.dest.sap, MTS_RIB_SAP);
  EXPECT_EQ(r.bytes, message);
  EXPECT_EQ(r.info.peer.pid, getpid());
  EXPECT_EQ(r.info.peer.uid, getuid());
  EXPECT_EQ(r.info.peer.gid, getgid());

  // Both ends belong to this process, so the peer seen from the client has the same pid.
  mts_peer peer{};
  ASSERT_EQ(mts_peer_of(client_, &peer), 0);
  EXPECT_EQ(peer.pid, getpid());
}

TEST_F(TransportTest, GatherPiecesArriveAsOneMessageInOrder) {
  connect_pair();
  auto fixed = pattern_bytes(48, 1);
  auto records = pattern_bytes(136 * 3, 9);
  mts_gather_entry gather[2] = {{fixed.data(), fixed.size()}, {records.data(), records.size()}};
  ASSERT_EQ(send_like_library(client_, nullptr, 0, gather, 2, nullptr), 0);
  // Sent before anything is read, to show that the boundary holds: the first receive must give 48
  // + 408 = 456 bytes, not 476.
  ASSERT_EQ(send_like_library(client_, records.data(), 20, nullptr, 0, nullptr), 0);

  Received first = receive_one(server_side_);
  ASSERT_EQ(first.rc, 0) << strerror(first.error);
  std::vector<uint8_t> joined = fixed;
  joined.insert(joined.end(), records.begin(), records.end());
  EXPECT_EQ(first.bytes, joined);
  Received second = receive_one(server_side_);
  ASSERT_EQ(second.rc, 0);
  EXPECT_EQ(second.bytes, std::vector<uint8_t>(records.begin(), records.begin() + 20));
}

TEST_F(TransportTest, EmptyMessageIsAMessage) {
  connect_pair();
  ASSERT_EQ(send_like_library(client_, nullptr, 0, nullptr, 0, nullptr), 0);
  Received r = receive_one(server_side_);
  // Only the result proves that an empty message came; the length is already zero when
  // receive_one() starts.
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.info.length, 0u);
}

// Sizes around the limit, contiguous and gathered; the oversized ones must leave nothing on the
// wire, so the message after them is the next one the server sees.
struct SizeCase {
  const char* name;
  size_t fixed;
  size_t records;  // 0: contiguous send of `fixed` bytes
  int expected_error;
  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

class MessageSizeTest : public TransportTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(MessageSizeTest, LimitIsExactAndRefusalLeavesNothingBehind) {
  const SizeCase& c = GetParam();
  connect_pair();
  auto fixed = pattern_bytes(c.fixed, 5);
  auto records = pattern_bytes(c.records, 11);
  std::vector<uint8_t> expected = fixed;
  expected.insert(expected.end(), records.begin(), records.end());

  Received got{};
  // The reader runs beside the send because a message of nearly a megabyte may not fit in the
  // socket buffers, and a blocking send would then wait for a reader that never comes. The thread
  // owns got until join().
  std::thread server([&] { got = receive_one(server_side_); });
  int error = 0;
  int rc;
  if (c.records == 0) {
    rc = send_like_library(client_, fixed.data(), uint32_t(fixed.size()), nullptr, 0, &error);
  } else {
    mts_gather_entry gather[2] = {{fixed.data(), fixed.size()}, {records.data(), records.size()}};
    rc = send_like_library(client_, nullptr, 0, gather, 2, &error);
  }
  if (c.expected_error == 0) {
    EXPECT_EQ(rc, 0) << strerror(error);
  } else {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, c.expected_error);
    EXPECT_TRUE(transport_logged("longer than"));
    // The reader is still waiting for its one message. The marker releases it and also tests the
    // refusal: any byte of the refused message on the wire would be read first.
    uint8_t marker[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(send_like_library(client_, marker, 4, nullptr, 0, nullptr), 0);
    expected.assign(marker, marker + 4);
  }
  server.join();
  ASSERT_EQ(got.rc, 0) << strerror(got.error);
  EXPECT_EQ(got.bytes.size(), expected.size());
  EXPECT_TRUE(got.bytes == expected);
}

// With the limit at 972920 bytes, 48 + 7153 * 136 = 972856 and 48 + 18709 * 52 = 972916 are the
// largest batches of whole records that fit. In gather_over_limit each piece fits by itself and
// only the sum is one byte over; in the last case a single piece is too long, next to an empty
// one.
INSTANTIATE_TEST_SUITE_P(
    Sizes, MessageSizeTest,
    ::testing::Values(SizeCase{"contiguous_at_limit", MTS_MAX_MESSAGE, 0, 0},
                      SizeCase{"contiguous_over_limit", MTS_MAX_MESSAGE + 1, 0, EMSGSIZE},
                      SizeCase{"gather_at_limit", 48, 7153 * 136, 0},
                      SizeCase{"gather_largest_delete_batch", 48, 18709 * 52, 0},
                      SizeCase{"gather_over_limit", 48, MTS_MAX_MESSAGE - 47, EMSGSIZE},
                      SizeCase{"gather_piece_alone_over_limit", 0, MTS_MAX_MESSAGE + 1, EMSGSIZE}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TransportTest, ConcurrentSendersNeverInterleave) {
  connect_pair();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  constexpr size_t kSize = 60000;  // several socket buffers' worth, so writes really overlap
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      // Each sender fills its body with its own value, 1 to 4, so a single foreign byte gives a
      // mix away.
      std::vector<uint8_t> body(kSize, uint8_t(t + 1));
      for (int i = 0; i < kPerThread; ++i) {
        if (send_like_library(client_, body.data(), kSize, nullptr, 0, nullptr) != 0) ++failures;
      }
    });
  }
  int seen = 0;
  // Reading comes before the joins: 200 messages of 60000 bytes make 12 MB, and senders blocked on
  // full buffers would never finish.
  for (; seen < kThreads * kPerThread; ++seen) {
    Received r = receive_one(server_side_);
    ASSERT_EQ(r.rc, 0) << strerror(r.error);
    ASSERT_EQ(r.bytes.size(), kSize);
    ASSERT_EQ(std::count(r.bytes.begin(), r.bytes.end(), r.bytes[0]), long(kSize))
        << "message " << seen << " mixes two senders";
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(TransportTest, ServerReachesClientOnTheAcceptedHandle) {
  connect_pair();
  uint8_t note[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  mts_address to_client{0, 0};
  ASSERT_EQ(send_like_library(server_side_, note, 8, nullptr, 0, nullptr, to_client), 0);
  Received r = receive_one(client_);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.bytes, std::vector<uint8_t>(note, note + 8));
  EXPECT_EQ(r.info.peer.pid, getpid());
}

std::atomic<int> sigpipe_seen{0};

TEST_F(TransportTest, VanishedServerGivesEpipeAndNoSignal) {
  struct sigaction action {};
  struct sigaction previous {};
  // sa_handler takes a plain function pointer, so the lambda captures nothing and counts in a
  // namespace-scope atomic. Under the default action SIGPIPE would end the whole test program.
  action.sa_handler = [](int) { ++sigpipe_seen; };
  sigaction(SIGPIPE, &action, &previous);
  connect_pair();
  mts_close(server_side_);
  server_side_ = MTS_NO_HANDLE;
  mts_close(listener_);
  listener_ = MTS_NO_HANDLE;

  uint8_t byte = 0;
  for (int i = 0; i < 2; ++i) {
    int error = 0;
    EXPECT_EQ(send_like_library(client_, &byte, 1, nullptr, 0, &error), -1);
    EXPECT_EQ(error, EPIPE);
  }
  // The checks in the loop are EXPECTs, so the old handler is put back even when they fail.
  sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(sigpipe_seen.load(), 0);
}

TEST_F(TransportTest, MessageLargerThanTheBufferIsConsumedAndReported) {
  connect_pair();
  auto big = pattern_bytes(300, 2);
  uint8_t small[3] = {7, 8, 9};
  ASSERT_EQ(send_like_library(client_, big.data(), 300, nullptr, 0, nullptr), 0);
  ASSERT_EQ(send_like_library(client_, small, 3, nullptr, 0, nullptr), 0);
  Received r = receive_one(server_side_, 100);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, EMSGSIZE);
  EXPECT_EQ(r.info.length, 300u);
  EXPECT_TRUE(transport_logged("message of 300 bytes dropped"));
  // Finding the 3-byte message next shows that all 300 bytes left the stream, not just the 100
  // that fit.
  Received next = receive_one(server_side_);
  ASSERT_EQ(next.rc, 0);
  EXPECT_EQ(next.bytes, std::vector<uint8_t>(small, small + 3));
}

}  // namespace
}  // namespace morva::test
