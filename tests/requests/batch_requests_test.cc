// Route and RNH batches: the batch header byte for byte, the records carried in place, the split
// of large route batches at the ceiling, and the zero-count and refusal rules.
#include <morva/records.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "requests/request_fixture.h"

namespace morva::test {
namespace {

constexpr uint32_t kAux = 0xA0B0C0D0u;

// A buffer whose every byte tells where it sits, so a misplaced piece cannot match.
std::vector<uint8_t> patterned(size_t length) {
  std::vector<uint8_t> buf(length);
  for (size_t i = 0; i < length; ++i) buf[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
  return buf;
}

uint32_t low32(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

class BatchRequest : public RequestTest {
 protected:
  // The 48-byte batch header of `minor` carrying `count`, then `records` bytes equal to the
  // caller's buffer from `piece_offset`.
  void ExpectBatch(const sent_message& m, uint16_t minor, uint32_t count, size_t records,
                   const std::vector<uint8_t>& buf, size_t piece_offset) {
    ASSERT_EQ(m.bytes.size(), 48 + records);
    std::vector<uint8_t> head(m.bytes.begin(), m.bytes.begin() + 48);
    auto fields = header_fields(minor);
    fields.push_back(u32_at(20, kClient));
    fields.push_back(u32_at(24, low32(buf.data())));
    fields.push_back(u64_at(32, own_epid()));
    fields.push_back(u32_at(40, count));
    fields.push_back(u32_at(44, kAux));
    EXPECT_TRUE(message_matches(head, 48, fields));
    ASSERT_LE(piece_offset + records, buf.size());
    EXPECT_EQ(memcmp(m.bytes.data() + 48, buf.data() + piece_offset, records), 0)
        << "records differ from the buffer at offset " << piece_offset;
    EXPECT_EQ(m.handle, handle());
  }
};

struct chunk_case {
  const char* name;
  uint16_t minor;
  uint32_t record_size;
  uint32_t count;
  std::vector<uint32_t> chunks;
};

void PrintTo(const chunk_case& c, std::ostream* os) {
  *os << c.name;
}

class ChunkedBatch : public BatchRequest, public ::testing::WithParamInterface<chunk_case> {};

TEST_P(ChunkedBatch, SplitsAtTheCeilingAndKeepsOneBufferTag) {
  const chunk_case& c = GetParam();
  const auto buf = patterned(size_t{c.count} * c.record_size);
  const int rc = c.minor == 3 ? morva_add_route_buf(client(), buf.data(), c.count, kAux)
                              : morva_delete_route_buf(client(), buf.data(), c.count, kAux);
  ASSERT_EQ(rc, 1);
  const auto sent = sent_messages();
  ASSERT_EQ(sent.size(), c.chunks.size());
  size_t offset = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const size_t records = size_t{c.chunks[i]} * c.record_size;
    EXPECT_LE(48 + records, 972920u);
    ExpectBatch(sent[i], c.minor, c.chunks[i], records, buf, offset);
    offset += records;
  }
  EXPECT_EQ(offset, buf.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChunkedBatch,
    ::testing::Values(chunk_case{"add_one", 3, 136, 1, {1}},
                      chunk_case{"add_full", 3, 136, 7153, {7153}},
                      chunk_case{"add_full_plus_one", 3, 136, 7154, {7153, 1}},
                      chunk_case{"add_two_full", 3, 136, 14306, {7153, 7153}},
                      chunk_case{"add_20000", 3, 136, 20000, {7153, 7153, 5694}},
                      chunk_case{"delete_full_less_one", 4, 52, 18708, {18708}},
                      chunk_case{"delete_full", 4, 52, 18709, {18709}},
                      chunk_case{"delete_full_plus_one", 4, 52, 18710, {18709, 1}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(BatchRequest, FullMessagesHaveTheCeilingSizes) {
  const auto add = patterned(7153 * 136);
  ASSERT_EQ(morva_add_route_buf(client(), add.data(), 7153, kAux), 1);
  const auto del = patterned(18709 * 52);
  ASSERT_EQ(morva_delete_route_buf(client(), del.data(), 18709, kAux), 1);
  const auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes.size(), 972856u);
  EXPECT_EQ(sent[1].bytes.size(), 972916u);
}

// No split for RNHs: a batch near the ceiling goes whole, one beyond it is offered whole and
// refused by the transport, which the request reports.
TEST_F(BatchRequest, RnhBatchesGoInOneMessageWhateverTheCount) {
  constexpr uint32_t kFits = (972920 - 48) / 28;  // 34745 records, 972908 bytes
  const auto buf = patterned(size_t{kFits + 1} * 28);
  ASSERT_EQ(morva_add_rnh_buf(client(), buf.data(), kFits, kAux), 1);
  ASSERT_EQ(morva_delete_rnh_buf(client(), buf.data(), 3, kAux), 1);
  auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 2u);
  ExpectBatch(sent[0], 9, kFits, size_t{kFits} * 28, buf, 0);
  ExpectBatch(sent[1], 10, 3, 3 * 28, buf, 0);

  const uint64_t offered = platform_test::mts_send_count();
  EXPECT_EQ(morva_add_rnh_buf(client(), buf.data(), kFits + 1, kAux), 0);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(platform_test::mts_send_count(), offered + 1);
  EXPECT_EQ(log_lines_containing("Send to morva failed: " + std::string(strerror(EMSGSIZE))), 1);
}

TEST_F(BatchRequest, ZeroCounts) {
  const auto buf = patterned(136);
  EXPECT_EQ(morva_add_route_buf(client(), buf.data(), 0, kAux), 1);
  EXPECT_EQ(morva_delete_route_buf(client(), buf.data(), 0, kAux), 1);
  EXPECT_TRUE(sent_messages().empty());
  // RNH batches send their empty header anyway.
  EXPECT_EQ(morva_add_rnh_buf(client(), buf.data(), 0, kAux), 1);
  EXPECT_EQ(morva_delete_rnh_buf(client(), buf.data(), 0, kAux), 1);
  const auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 2u);
  ExpectBatch(sent[0], 9, 0, 0, buf, 0);
  ExpectBatch(sent[1], 10, 0, 0, buf, 0);
  // Modify refuses both a zero count and a zero length.
  EXPECT_EQ(morva_modify_routes(client(), buf.data(), 0, 32, kAux), 0);
  EXPECT_EQ(morva_modify_routes(client(), buf.data(), 1, 0, kAux), 0);
  EXPECT_EQ(sent_messages().size(), 2u);
}

TEST_F(BatchRequest, ModifyCarriesTheCallersLengthAndCount) {
  const auto buf = patterned(100);
  ASSERT_EQ(morva_modify_routes(client(), buf.data(), 3, 100, kAux), 1);
  const auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 1u);
  ExpectBatch(sent[0], 25, 3, 100, buf, 0);
}

TEST_F(BatchRequest, DeleteAllMessages) {
  ASSERT_EQ(morva_delete_all_rnhs(client(), 0x11223344u), 1);
  ASSERT_EQ(morva_delete_all_routes(client(), 0x55667788u), 1);
  const auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto fields = header_fields(i == 0 ? 11 : 12);
    fields.push_back(u32_at(20, kClient));
    fields.push_back(u64_at(24, own_epid()));
    fields.push_back(u32_at(32, i == 0 ? 0x11223344u : 0x55667788u));
    EXPECT_TRUE(message_matches(sent[i].bytes, 40, fields)) << i;
  }
}

// Argument checks come before anything is built: not started, zero client, null buffer.
TEST_F(BatchRequest, RefusedArgumentsSendNothing) {
  const auto buf = patterned(136);
  const void* b = buf.data();
  EXPECT_EQ(morva_add_route_buf(nullptr, b, 1, 0), 0);
  EXPECT_EQ(morva_add_route_buf(client(), nullptr, 1, 0), 0);
  EXPECT_EQ(morva_delete_route_buf(nullptr, b, 1, 0), 0);
  EXPECT_EQ(morva_delete_route_buf(client(), nullptr, 1, 0), 0);
  EXPECT_EQ(morva_add_rnh_buf(nullptr, b, 1, 0), 0);
  EXPECT_EQ(morva_add_rnh_buf(client(), nullptr, 0, 0), 0);
  EXPECT_EQ(morva_delete_rnh_buf(nullptr, b, 1, 0), 0);
  EXPECT_EQ(morva_delete_rnh_buf(client(), nullptr, 0, 0), 0);
  EXPECT_EQ(morva_modify_routes(nullptr, b, 1, 1, 0), 0);
  EXPECT_EQ(morva_modify_routes(client(), nullptr, 1, 1, 0), 0);
  EXPECT_EQ(morva_delete_all_rnhs(nullptr, 0), 0);
  EXPECT_EQ(morva_delete_all_routes(nullptr, 0), 0);

  morva_api = 0;
  EXPECT_EQ(morva_add_route_buf(client(), b, 1, 0), 0);
  EXPECT_EQ(morva_delete_route_buf(client(), b, 1, 0), 0);
  EXPECT_EQ(morva_add_rnh_buf(client(), b, 1, 0), 0);
  EXPECT_EQ(morva_delete_rnh_buf(client(), b, 1, 0), 0);
  EXPECT_EQ(morva_delete_all_rnhs(client(), 0), 0);
  EXPECT_EQ(morva_delete_all_routes(client(), 0), 0);
  EXPECT_EQ(morva_modify_routes(client(), b, 1, 1, 0), 0);
  EXPECT_TRUE(sent_messages().empty());
  EXPECT_EQ(log_lines_containing("MORVA"), 0);
}

TEST_F(BatchRequest, RefusedMiddleChunkStopsTheBatch) {
  const auto buf = patterned(20000 * 136);
  refuse_send(1, -1, ECONNREFUSED);
  EXPECT_EQ(morva_add_route_buf(client(), buf.data(), 20000, kAux), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  const auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 2u);  // the third chunk never reaches the transport
  ExpectBatch(sent[0], 3, 7153, 7153 * 136, buf, 0);
  EXPECT_EQ(log_lines_containing("Send to morva failed"), 1);
}

TEST_F(BatchRequest, ExcusedChunkLetsTheBatchGoOn) {
  const auto buf = patterned(20000 * 136);
  refuse_send(1, -1, EPIPE);
  EXPECT_EQ(morva_add_route_buf(client(), buf.data(), 20000, kAux), 1);
  EXPECT_EQ(sent_messages().size(), 3u);
  EXPECT_EQ(log_lines_containing("Send to morva failed"), 0);
}

}  // namespace
}  // namespace morva::test
