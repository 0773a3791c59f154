// An isolated RIB with an applier over it, a clock the test moves, a notifier that keeps what it
// was given, and short builders of request messages.
#pragma once

#include <gtest/gtest.h>
#include <morva/records.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "apply/apply.h"
#include "platform/testing/platform_test.h"
#include "support/rib_fixture.h"

namespace morva::testing {

// Holds its own copy of the message bytes, so a test can read a notification after the sender's
// buffer is gone. The client pointer is kept as given and says nothing about whether that client
// is still in the store.
struct SentNotification {
  const morva_pib* to;
  std::vector<uint8_t> bytes;
  morva_batch_hdr header() const {
    morva_batch_hdr h;
    std::memcpy(&h, bytes.data(), sizeof h);
    return h;
  }
  // Records follow the header back to back, so record 1 starts at sizeof(morva_batch_hdr) +
  // sizeof(T). Nothing checks the index or the type: i must be below header().count and T must
  // match the minor. It copies rather than casts because that offset need not be aligned for T.
  template <class T>
  T record(size_t i) const {
    T r;
    std::memcpy(&r, bytes.data() + sizeof(morva_batch_hdr) + i * sizeof(T), sizeof r);
    return r;
  }
};

// A message is kept before the answer is given, so `sent` counts what was offered, including
// messages answered with false while `deliver` is off.
class KeepingNotifier : public apply::Notifier {
 public:
  bool send(const morva_pib* to, const void* message, size_t length) override {
    const auto* b = static_cast<const uint8_t*>(message);
    sent.push_back({to, std::vector<uint8_t>(b, b + length)});
    return deliver;
  }
  std::vector<SentNotification> sent;
  bool deliver = true;
};

// Text that does not parse marks the test as failed but still returns an array. The array is
// returned by value, so addr(x).data() is valid only until the end of the full expression that
// uses it.
inline std::array<uint8_t, 16> addr(const char* text) {
  std::array<uint8_t, 16> a{};
  EXPECT_TRUE(store::parse_address(text, a.data())) << text;
  return a;
}

// A notification request (minor 17) or withdrawal (18) as the server receives it.
inline std::vector<uint8_t> notify_req(uint16_t minor, const morva_pib* client, uint32_t key,
                                       const char* name, uint8_t kinds, uint32_t param) {
  morva_notify_req r{};
  r.hdr.major = MORVA_REQ_MAJOR;
  r.hdr.minor = minor;
  r.client = morva_ptr_link(client);
  r.key = key;
  r.kinds = kinds;
  // A null name leaves the field all zero. A name that is too long is cut, and the zeroed record
  // supplies the terminator that strncpy would then leave out.
  if (name) std::strncpy(r.name, name, MORVA_NAME_LEN - 1);
  r.param = param;
  std::vector<uint8_t> m(sizeof r);
  std::memcpy(m.data(), &r, sizeof r);
  return m;
}

// Each test starts with two clients, ospf_ and bgp_, and an applier with the default
// configuration. Time stands still unless the test moves now_ms_, and timers act when the test
// calls run_timers().
class ApplyTest : public RibFixture {
 protected:
  void SetUp() override {
    RibFixture::SetUp();
    platform_test::clear_log_lines();
    // Every refusal is a line here; the rate limiter's buckets would make cases depend on order.
    platform_test::force_rate_limit_answer(1);
    make_applier({});
    ospf_ = add_client("ospf");
    bgp_ = add_client("bgp");
  }
  // The applier works on the store and must go before the base fixture tears down. The forced rate
  // limit answer is cleared so that it does not leak into later tests.
  void TearDown() override {
    applier_.reset();
    platform_test::clear_rate_limit_answer();
    RibFixture::TearDown();
  }

  // A test may call this again to change the configuration. The new applier starts with none of
  // the old one's state, while the store, its clients and the kept notifications remain. The clock
  // callback reads now_ms_ at each call, so changing that field is enough to move time.
  void make_applier(apply::ApplyConfig config) {
    applier_ = std::make_unique<apply::Applier>(store(), std::move(config), &notifier_,
                                                [this] { return now_ms_; });
  }
  apply::Applier& applier() { return *applier_; }

  // A direct route record: prefix text like "2001:db8::/32", gateway text or null.
  static morva_route_add_rec direct(const char* prefix, const char* gateway, uint32_t iod,
                                    uint8_t distance = 1, uint32_t metric = 0,
                                    uint32_t table = kDefaultTableId) {
    store::Prefix p;
    EXPECT_TRUE(store::parse_prefix(prefix, &p)) << prefix;
    morva_route_add_rec rec;
    // A null gateway is passed on as sixteen zero bytes.
    auto gw = gateway ? addr(gateway) : std::array<uint8_t, 16>{};
    morva_route_add_direct(&rec, table, p.addr, p.len, gw.data(), iod, distance, metric);
    return rec;
  }
  static morva_route_add_rec recursive(const char* prefix, const char* next_hop,
                                       uint8_t distance = 200, uint32_t metric = 0) {
    store::Prefix p;
    EXPECT_TRUE(store::parse_prefix(prefix, &p)) << prefix;
    morva_route_add_rec rec;
    auto nh = addr(next_hop);
    morva_route_add_recursive(&rec, kDefaultTableId, p.addr, p.len, nh.data(), distance, metric);
    return rec;
  }
  static morva_route_del_rec del_all(const char* prefix, uint32_t table = kDefaultTableId) {
    store::Prefix p;
    EXPECT_TRUE(store::parse_prefix(prefix, &p)) << prefix;
    morva_route_del_rec rec;
    morva_route_del_all_paths(&rec, table, p.addr, p.len);
    return rec;
  }
  static morva_route_del_rec del_one(const char* prefix, const char* gateway, uint32_t iod) {
    store::Prefix p;
    EXPECT_TRUE(store::parse_prefix(prefix, &p)) << prefix;
    morva_route_del_rec rec;
    auto gw = addr(gateway);
    morva_route_del_one_path(&rec, kDefaultTableId, p.addr, p.len, gw.data(), iod);
    return rec;
  }

  // A whole batch message as the server receives it.
  template <class Rec>
  static std::vector<uint8_t> batch(uint16_t minor, const morva_pib* client,
                                    const std::vector<Rec>& recs, int32_t count_delta = 0) {
    morva_batch_hdr h{};
    h.hdr.major = MORVA_REQ_MAJOR;
    h.hdr.minor = minor;
    h.client = morva_ptr_link(client);
    // `count_delta` makes the header disagree with the body: two records and a delta of 1 give a
    // count of 3 over bytes for two. The sum is signed so that a negative delta works too.
    h.count = static_cast<uint32_t>(static_cast<int32_t>(recs.size()) + count_delta);
    std::vector<uint8_t> m(sizeof h + recs.size() * sizeof(Rec));
    std::memcpy(m.data(), &h, sizeof h);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!recs.empty()) std::memcpy(m.data() + sizeof h, recs.data(), recs.size() * sizeof(Rec));
    return m;
  }
  // True means the message as a whole was taken. A batch in which some records were refused still
  // answers true, so refusals have to be looked for in the counters or the log.
  bool send(morva_pib* client, const std::vector<uint8_t>& message) {
    return applier().apply_message(client, message.data(), message.size());
  }
  // A failed ASSERT here returns from this helper only; the calling test is marked failed but runs
  // on.
  void add(morva_pib* client, std::vector<morva_route_add_rec> recs) {
    ASSERT_TRUE(send(client, batch(MORVA_REQ_ADD_ROUTES, client, recs)));
  }
  void del(morva_pib* client, std::vector<morva_route_del_rec> recs) {
    ASSERT_TRUE(send(client, batch(MORVA_REQ_DELETE_ROUTES, client, recs)));
  }

  morva_rte* route(const char* prefix, uint32_t table = kDefaultTableId) {
    store::Prefix p;
    EXPECT_TRUE(store::parse_prefix(prefix, &p));
    return store().find_route(store().find_table(table), p);
  }
  static const morva_pib* owner(const morva_nh* nh) {
    return morva_link_to<morva_pib>(morva_link_to<morva_nib>(nh->nib)->pib);
  }
  static const morva_nh_info* info(const morva_nh* nh) {
    return morva_link_to<morva_nh_info>(nh->nh_info);
  }
  // Meant for a path made by recursive(): it follows the tracked next hop entry, which a direct
  // path does not have.
  static const morva_resolution* resolution_of(const morva_nh* nh) {
    auto* entry = morva_link_to<morva_rnh_entry>(info(nh)->u.recursive.rnh_entry);
    return morva_link_to<morva_resolution>(entry->resolution);
  }
  // Lines logged since the fixture started that contain `text`.
  static size_t logged(const std::string& text) {
    // A line counts once however often it holds the text. The start of the count moves when a test
    // clears the log itself.
    size_t n = 0;
    for (const auto& line : platform_test::log_lines())
      n += line.text.find(text) != std::string::npos;
    return n;
  }

  // In milliseconds, while stale times and aged route intervals are given in seconds.
  uint64_t now_ms_ = 1000;
  KeepingNotifier notifier_;
  std::unique_ptr<apply::Applier> applier_;
  morva_pib* ospf_ = nullptr;
  morva_pib* bgp_ = nullptr;
};

}  // namespace morva::testing
