// Options, the active-VDC query and the test interface's capture, counters and faults.

#include "transport/transport_fixture.h"

namespace morva::test {
namespace {

namespace pt = platform_test;

// Checks the options stored on handles and the platform_test controls that record, count and fail
// transport calls. A control is set first and then affects the calls that follow, so capture is
// switched on before the connection is made, and injected failures are used up call by call. The
// record mode still delivers to the real server, while record_without_server needs no listener at
// all. Counters and captured messages are then compared with what the sender was told and, where
// there is one, with what the server received.
TEST_F(TransportTest, OptionsAreKeptPerHandleAndOpcode) {
  connect_pair();
  EXPECT_EQ(mts_options_get(client_, MTS_OPC_MORVA), 0u);
  ASSERT_EQ(mts_options_set(client_, MTS_OPC_MORVA, 0x10), 0);
  ASSERT_EQ(mts_options_set(client_, 0xD002, 0x8001), 0);
  EXPECT_EQ(mts_options_get(client_, MTS_OPC_MORVA), 0x10u);
  EXPECT_EQ(mts_options_get(client_, 0xD002), 0x8001u);
  EXPECT_EQ(mts_options_get(server_side_, MTS_OPC_MORVA), 0u);
  // The mask removes bit 0x10, so 0 is stored. Reading back 0 shows that a set replaces the old
  // value and does not add bits to it.
  ASSERT_EQ(mts_options_set(client_, MTS_OPC_MORVA, 0x10 & 0xFFEF), 0);
  EXPECT_EQ(mts_options_get(client_, MTS_OPC_MORVA), 0u);

  errno = 0;
  // This is the first value that needs more than 16 bits; 0x8001 above was accepted.
  EXPECT_EQ(mts_options_set(client_, MTS_OPC_MORVA, 0x10000), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(mts_options_set(MTS_NO_HANDLE, MTS_OPC_MORVA, 0x10), -1);
  EXPECT_EQ(errno, EBADF);
  // The getter returns 0 both for an unset option and for a bad handle, so only errno tells them
  // apart, and it has to be cleared first.
  errno = 0;
  EXPECT_EQ(mts_options_get(MTS_NO_HANDLE, MTS_OPC_MORVA), 0u);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(TransportTest, OptionsOfTooManyOpcodesAreRefusedAndCloseForgetsThem) {
  connect_pair();
  uint32_t opcode = 0xE000;
  // Counts the opcodes accepted. The set is tried before the bound is tested, so a refusal ends
  // the loop with its errno intact, and the bound of 100 ends it if no refusal comes.
  int stored = 0;
  while (mts_options_set(client_, opcode + stored, 1) == 0 && stored < 100) ++stored;
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_GE(stored, 2);
  EXPECT_LT(stored, 100);
  EXPECT_EQ(mts_options_set(client_, opcode, 0), 0);  // changing a stored one still works
  mts_close(client_);
  ASSERT_EQ(mts_open(&kRib, &client_), 0);
  // Reads opcode + 1 because it still held 1 at the close; the first opcode had just been set to 0
  // and would prove nothing.
  EXPECT_EQ(mts_options_get(client_, opcode + 1), 0u);
}

TEST_F(TransportTest, OptionsSetFaultFailsTheGivenNumberOfTimes) {
  connect_pair();
  pt::fail_mts_options_set(EAGAIN, 2);
  for (int i = 0; i < 2; ++i) {
    errno = 0;
    EXPECT_EQ(mts_options_set(client_, MTS_OPC_MORVA, 0x10), -1);
    EXPECT_EQ(errno, EAGAIN);
  }
  // The two failed sets must have stored nothing.
  EXPECT_EQ(mts_options_get(client_, MTS_OPC_MORVA), 0u);
  EXPECT_EQ(mts_options_set(client_, MTS_OPC_MORVA, 0x10), 0);
  EXPECT_EQ(mts_options_get(client_, MTS_OPC_MORVA), 0x10u);
}

TEST_F(TransportTest, VdcQueryWritesZeroOnlyWhenInactive) {
  // Starts at 1 because an active VDC leaves the variable untouched, so a caller that did not
  // initialise it would read garbage.
  int flag = 1;
  vdc_mine_active(&flag);
  EXPECT_EQ(flag, 1);
  pt::set_vdc_active(false);
  vdc_mine_active(&flag);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(pt::vdc_query_count(), 2u);
  pt::reset();
  flag = 1;
  vdc_mine_active(&flag);
  EXPECT_EQ(flag, 1);
}

TEST_F(TransportTest, CaptureHoldsWhatTheServerReceives) {
  pt::capture_messages(pt::Capture::record);
  connect_pair();
  auto fixed = pattern_bytes(40, 4);
  auto records = pattern_bytes(120, 8);
  mts_gather_entry gather[2] = {{fixed.data(), fixed.size()}, {records.data(), records.size()}};
  ASSERT_EQ(send_like_library(client_, nullptr, 0, gather, 2, nullptr), 0);
  Received r = receive_one(server_side_);
  ASSERT_EQ(r.rc, 0);

  auto captured = pt::captured_messages();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].handle, client_);
  EXPECT_EQ(captured[0].dest.node, MTS_RIB_NODE);
  EXPECT_EQ(captured[0].dest.sap, MTS_RIB_SAP);
  EXPECT_EQ(captured[0].opcode, MTS_OPC_MORVA);
  EXPECT_EQ(captured[0].result, 0);
  // The two pieces, 40 and 120 bytes, are recorded as one joined message, the same bytes that the
  // server got.
  EXPECT_EQ(captured[0].bytes, r.bytes);
  EXPECT_EQ(pt::mts_send_count(), 1u);
  EXPECT_EQ(pt::mts_accepted_count(), 1u);
  EXPECT_EQ(pt::mts_drop_count(), 1u);
  pt::clear_captured_messages();
  EXPECT_TRUE(pt::captured_messages().empty());
}

TEST_F(TransportTest, CaptureWithoutServerAcceptsSendsOnOpenedHandlesOnly) {
  pt::capture_messages(pt::Capture::record_without_server);
  mts_address nobody{MTS_RIB_NODE, 4000};
  uint32_t h = MTS_NO_HANDLE;
  // Nobody listens on this address, yet the open succeeds in this mode; without it the result
  // would be ECONNREFUSED.
  ASSERT_EQ(mts_open(&nobody, &h), 0);
  uint8_t body[3] = {9, 8, 7};
  int error = 0;
  EXPECT_EQ(send_like_library(h, body, 3, nullptr, 0, &error, nobody), 0);
  EXPECT_EQ(send_like_library(MTS_NO_HANDLE, body, 3, nullptr, 0, &error, nobody), -1);
  EXPECT_EQ(error, EBADF);

  auto captured = pt::captured_messages();
  // The refused send is recorded too, with its result and error. It counts as sent but not as
  // accepted.
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0].bytes, std::vector<uint8_t>(body, body + 3));
  EXPECT_EQ(captured[0].result, 0);
  EXPECT_EQ(captured[1].handle, MTS_NO_HANDLE);
  EXPECT_EQ(captured[1].result, -1);
  EXPECT_EQ(captured[1].error, EBADF);
  EXPECT_EQ(pt::mts_send_count(), 2u);
  EXPECT_EQ(pt::mts_accepted_count(), 1u);
  // Two drops for one accepted send: send_like_library drops its token after a refusal as well.
  EXPECT_EQ(pt::mts_drop_count(), 2u);
  mts_recv_info info{};
  EXPECT_EQ(mts_recv(h, &info, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOTCONN);
  mts_close(h);
}

TEST_F(TransportTest, InjectedRefusalHitsOnlyTheChosenSends) {
  pt::capture_messages(pt::Capture::record);
  connect_pair();
  // One send passes, the next two fail, and then the fault is used up, giving 0, -5, -5, 0. Each
  // body is the loop index, so the server must see just 0 and 3.
  pt::fail_mts_send(-5, EIO, /*times=*/2, /*after=*/1);
  std::vector<int> results;
  std::vector<int> errors;
  for (uint8_t i = 0; i < 4; ++i) {
    int error = 0;
    results.push_back(send_like_library(client_, &i, 1, nullptr, 0, &error));
    errors.push_back(error);
  }
  EXPECT_EQ(results, (std::vector<int>{0, -5, -5, 0}));
  EXPECT_EQ(errors[1], EIO);
  EXPECT_EQ(errors[2], EIO);
  // Refused messages never reach the server.
  for (uint8_t expected : {0, 3}) {
    Received r = receive_one(server_side_);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.bytes, std::vector<uint8_t>{expected});
  }
  auto captured = pt::captured_messages();
  ASSERT_EQ(captured.size(), 4u);
  EXPECT_EQ(captured[1].result, -5);
  EXPECT_EQ(captured[1].error, EIO);
  EXPECT_EQ(pt::mts_accepted_count(), 2u);
}

TEST_F(TransportTest, PositiveInjectedResultIsReturnedAsIs) {
  connect_pair();
  // With the defaults the fault hits the next send once. The result 3 comes back unchanged with
  // errno set, so a caller that tests only for negative values would miss this failure.
  pt::fail_mts_send(3, EAGAIN);
  uint8_t b = 1;
  int error = 0;
  EXPECT_EQ(send_like_library(client_, &b, 1, nullptr, 0, &error), 3);
  EXPECT_EQ(error, EAGAIN);
  EXPECT_EQ(send_like_library(client_, &b, 1, nullptr, 0, &error), 0);
}

}  // namespace
}  // namespace morva::test
