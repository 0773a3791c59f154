// Notification requests, withdrawals and acknowledgements, byte for byte.
#include <cstring>
#include <string>

#include "requests/request_fixture.h"

namespace morva::test {
namespace {

constexpr uint32_t kKey = 0x0000BEEFu;
constexpr uint32_t kParam = 0x77665544u;

class NotifyRequest : public RequestTest {
 protected:
  // An 80-byte request; `name` is written with its NUL, the rest of the field stays zero.
  static std::vector<field> NotifyFields(uint16_t minor, uint32_t key, uint8_t kinds,
                                         const char* name, uint32_t param) {
    auto f = header_fields(minor);
    f.push_back(u32_at(20, kClient));
    f.push_back(u32_at(24, key));
    f.push_back(u64_at(32, own_epid()));
    f.push_back(u8_at(40, kinds));
    if (name) f.push_back(bytes_at(41, std::string(name)));
    f.push_back(u32_at(76, param));
    return f;
  }

  const sent_message& Only() {
    sent_ = sent_messages();
    EXPECT_EQ(sent_.size(), 1u);
    if (sent_.empty()) sent_.push_back({});
    return sent_[0];
  }

  std::vector<sent_message> sent_;
};

struct kinds_case {
  const char* name;
  int (*send)(morva_pib*, uint32_t, const char*, uint32_t);
  uint8_t kinds;
};

void PrintTo(const kinds_case& c, std::ostream* os) {
  *os << c.name;
}

int Best(morva_pib* c, uint32_t k, const char* n, uint32_t p) {
  return morva_notify_request(c, k, n, p);
}
int Backup(morva_pib* c, uint32_t k, const char* n, uint32_t p) {
  return morva_notify_request_backup_route(c, k, n, p);
}
int Aged(morva_pib* c, uint32_t k, const char* n, uint32_t p) {
  return morva_notify_request_aged_route(c, k, n, p);
}
int AllThree(morva_pib* c, uint32_t k, const char* n, uint32_t p) {
  return morva_notify_request_best_backup_aged_routes(c, k, n, 0xFF, p);
}
int NoKnownBit(morva_pib* c, uint32_t k, const char* n, uint32_t p) {
  return morva_notify_request_best_backup_aged_routes(c, k, n, 8, p);
}
int BestAndAged(morva_pib* c, uint32_t k, const char* n, uint32_t p) {
  return morva_notify_request_best_backup_aged_routes(c, k, n, 0x15, p);
}

class NotifyKinds : public NotifyRequest, public ::testing::WithParamInterface<kinds_case> {};

TEST_P(NotifyKinds, SendsTheWrappersKinds) {
  ASSERT_EQ(GetParam().send(client(), kKey, "bgp-65001", kParam), 1);
  const auto& m = Only();
  EXPECT_EQ(m.handle, handle());
  EXPECT_TRUE(
      message_matches(m.bytes, 80, NotifyFields(17, kKey, GetParam().kinds, "bgp-65001", kParam)));
}

INSTANTIATE_TEST_SUITE_P(Wrappers, NotifyKinds,
                         ::testing::Values(kinds_case{"best", Best, 1},
                                           kinds_case{"backup", Backup, 2},
                                           kinds_case{"aged", Aged, 4},
                                           kinds_case{"selection_all_bits", AllThree, 7},
                                           kinds_case{"selection_unknown_bit", NoKnownBit, 0},
                                           kinds_case{"selection_best_aged", BestAndAged, 5}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(NotifyRequest, ProcessRequestSendsTheLowByteOfKindsAndChecksNothingElse) {
  morva_api = 0;  // this entry point tests neither start-up nor the client value
  ASSERT_EQ(morva_api_process_notify_request(client(), 0, nullptr, 0x1234, kParam), 1);
  EXPECT_TRUE(message_matches(Only().bytes, 80, NotifyFields(17, 0, 0x34, nullptr, kParam)));

  platform_test::clear_captured_messages();
  // Client 0 has no handle; the request is still offered, and the transport refuses it.
  EXPECT_EQ(morva_api_process_notify_request(nullptr, 0, nullptr, 1, 0), 0);
  auto f = NotifyFields(17, 0, 1, nullptr, 0);
  f[4] = u32_at(20, 0);
  const auto& m = Only();
  EXPECT_EQ(m.handle, 0xFFFFFFFFu);
  EXPECT_TRUE(message_matches(m.bytes, 80, f));
}

TEST_F(NotifyRequest, NameOfThirtyTwoCharactersIsKeptWithItsNul) {
  const std::string name32(32, 'n');
  ASSERT_EQ(morva_notify_request_aged_route(client(), 0, name32.c_str(), kParam), 1);
  // key 0 is accepted by every form but the best-route one
  EXPECT_TRUE(message_matches(Only().bytes, 80, NotifyFields(17, 0, 4, name32.c_str(), kParam)));
}

TEST_F(NotifyRequest, RefusalsSendNothing) {
  const std::string name33(33, 'n');
  EXPECT_EQ(morva_api_process_notify_request(client(), kKey, name33.c_str(), 1, 0), 0);
  EXPECT_EQ(morva_denotify_request(client(), kKey, name33.c_str()), 0);
  EXPECT_EQ(morva_notify_request(client(), 0, "x", 0), 0);
  EXPECT_EQ(morva_notify_request(nullptr, kKey, "x", 0), 0);
  EXPECT_EQ(morva_notify_request_backup_route(nullptr, kKey, "x", 0), 0);
  EXPECT_EQ(morva_notify_request_aged_route(nullptr, kKey, "x", 0), 0);
  EXPECT_EQ(morva_notify_request_best_backup_aged_routes(nullptr, kKey, "x", 7, 0), 0);
  EXPECT_EQ(morva_denotify_request(nullptr, kKey, "x"), 0);
  EXPECT_EQ(morva_send_notify_ack(nullptr, 1), 0);
  morva_api = 0;
  morva_notify_ack block{};
  EXPECT_EQ(morva_notify_request(client(), kKey, "x", 0), 0);
  EXPECT_EQ(morva_notify_request_backup_route(client(), kKey, "x", 0), 0);
  EXPECT_EQ(morva_notify_request_aged_route(client(), kKey, "x", 0), 0);
  EXPECT_EQ(morva_notify_request_best_backup_aged_routes(client(), kKey, "x", 7, 0), 0);
  EXPECT_EQ(morva_denotify_request(client(), kKey, "x"), 0);
  EXPECT_EQ(morva_send_notify_ack(&block, 1), 0);
  EXPECT_TRUE(sent_messages().empty());
}

TEST_F(NotifyRequest, WithdrawalCarriesNoKindsNorParam) {
  ASSERT_EQ(morva_denotify_request(client(), kKey, "ospf"), 1);
  EXPECT_TRUE(message_matches(Only().bytes, 80, NotifyFields(18, kKey, 0, "ospf", 0)));
}

TEST_F(NotifyRequest, NullNameLeavesTheFieldZero) {
  ASSERT_EQ(morva_denotify_request(client(), kKey, nullptr), 1);
  ASSERT_EQ(morva_notify_request(client(), kKey, nullptr, kParam), 1);
  const auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(message_matches(sent[0].bytes, 80, NotifyFields(18, kKey, 0, nullptr, 0)));
  EXPECT_TRUE(message_matches(sent[1].bytes, 80, NotifyFields(17, kKey, 1, nullptr, kParam)));
}

TEST_F(NotifyRequest, QuietPolicyLogsNoFailure) {
  refuse_send(0, -1, ECONNREFUSED);
  EXPECT_EQ(morva_notify_request(client(), kKey, nullptr, kParam), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(log_lines_containing("Send to morva failed"), 0);
}

// The acknowledgement keeps the caller's bytes 20..31 and 40..47 and takes a fresh header and
// this process's endpoint id; its handle is the one registered for the block's client.
TEST_F(NotifyRequest, AcknowledgementHandsTheBlockBack) {
  constexpr morva_link kOther = 0x31000900u;
  const mts_address rib{MTS_RIB_NODE, MTS_RIB_SAP};
  uint32_t other_handle = MTS_NO_HANDLE;
  ASSERT_EQ(mts_open(&rib, &other_handle), 0);
  ASSERT_EQ(morva_client_add(kOther, other_handle), 0);
  uint8_t block[48];
  for (int i = 0; i < 48; ++i) block[i] = static_cast<uint8_t>(0xA0 + i);
  memcpy(block + 20, &kOther, 4);
  for (int kind : {5, 0}) {
    SCOPED_TRACE(kind);
    platform_test::clear_captured_messages();
    ASSERT_EQ(morva_send_notify_ack(reinterpret_cast<const morva_notify_ack*>(block), kind), 1);
    const auto& m = Only();
    EXPECT_EQ(m.handle, other_handle);
    auto f = header_fields(kind ? 8 : 16);
    f.push_back(bytes_at(20, std::string(reinterpret_cast<char*>(block) + 20, 12)));
    f.push_back(u64_at(32, own_epid()));
    f.push_back(bytes_at(40, std::string(reinterpret_cast<char*>(block) + 40, 8)));
    EXPECT_TRUE(message_matches(m.bytes, 48, f));
  }
  mts_close(other_handle);
}

}  // namespace
}  // namespace morva::test
