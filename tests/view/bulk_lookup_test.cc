// The bulk longest-match lookup against the single lookup it stands for, on random tables that
// mix usable routes, routes without best paths, leaves without routes and link-local prefixes.
#include <cstring>
#include <random>
#include <vector>

#include "view/view_fixture.h"

namespace morva::testing {
namespace {

constexpr uint32_t kFive = 5;

class BulkLookupTest : public ViewTest {
 protected:
  morva_pib* client() {
    if (!client_) client_ = add_client("bgp");
    return client_;
  }

  // Keys nest: each shares a random number of top bits with one of a few bases, one of them
  // link-local, so that lookups meet covering chains of every kind.
  Addr random_address() {
    static const char* const kBases[] = {"2001:db8::", "2a00:1450::", "fe80::", "::"};
    Addr base = addr(kBases[rng_() % 4]);
    uint32_t shared = static_cast<uint32_t>(rng_() % 129);
    Addr out;
    for (uint32_t i = 0; i < 16; i++) {
      uint32_t keep = shared >= 8 * (i + 1) ? 8 : shared > 8 * i ? shared - 8 * i : 0;
      uint8_t mask = static_cast<uint8_t>(0xFF00 >> keep);
      out[i] = static_cast<uint8_t>((base[i] & mask) | (rng_() & ~mask));
    }
    return out;
  }

  // Routes of four kinds: usable, multicast-only, without paths, and leaves without a route.
  void fill(morva_tib* tib, int count) {
    for (int i = 0; i < count; i++) {
      Prefix p;
      Addr a = random_address();
      std::memcpy(p.addr, a.data(), sizeof p.addr);
      p.len = static_cast<uint8_t>(rng_() % 3 == 0 ? rng_() % 129 : 16 + rng_() % 49);
      std::string text_prefix = text(p.addr) + "/" + std::to_string(p.len);
      prefixes_.push_back(p);
      switch (rng_() % 6) {
        case 0:
          add_route(tib, text_prefix.c_str());  // kept without a path: no best path
          break;
        case 1:
          store().add_empty_leaf(tib, p);
          break;
        default:
          if (morva_rte* rte = add_route(tib, text_prefix.c_str())) {
            add_path(rte, client(), "fe80::1", 1);
          }
      }
    }
  }

  // Half the addresses inside a prefix of the tables, so that every kind of route is met as
  // the most specific one.
  Addr address_for_test() {
    if (prefixes_.empty() || rng_() % 2) return random_address();
    const Prefix& p = prefixes_[rng_() % prefixes_.size()];
    Addr out = random_address();
    for (uint32_t bit = 0; bit < p.len; bit++) {
      uint8_t m = static_cast<uint8_t>(0x80 >> (bit % 8));
      out[bit / 8] = static_cast<uint8_t>((out[bit / 8] & ~m) | (p.addr[bit / 8] & m));
    }
    return out;
  }

  std::mt19937_64 rng_{17};
  std::vector<Prefix> prefixes_;
  morva_pib* client_ = nullptr;
};

TEST_F(BulkLookupTest, AnswersAsSingleLookupsDo) {
  morva_tib* five = add_table(kFive, "five", "red");
  fill(default_table(), 700);
  fill(five, 700);
  start();
  ReadLock lock;
  std::vector<Addr> addrs;
  for (int i = 0; i < 1000; i++) addrs.push_back(address_for_test());
  // Lengths that are not a multiple of the batch, and a table that does not exist, where only
  // the link-local addresses find routes (in the default table).
  for (uint32_t table_id : {kDefaultTableId, kFive, 77u}) {
    for (uint32_t n : {1u, 63u, 64u, 65u, 1000u}) {
      SCOPED_TRACE(::testing::Message() << "table " << table_id << ", " << n << " addresses");
      std::vector<morva_rte*> routes(n, reinterpret_cast<morva_rte*>(8));
      std::vector<uint8_t> lengths(n, 0xEE);
      uint32_t found = morva_get_best_routes(table_id, addrs[0].data(), n, routes.data(),
                                             lengths.data());
      uint32_t want_found = 0;
      for (uint32_t i = 0; i < n; i++) {
        uint8_t want_length = 0;
        morva_rte* want = morva_get_best_route(table_id, addrs[i].data(), nullptr, &want_length);
        want_found += want != nullptr;
        ASSERT_EQ(routes[i], want) << text(addrs[i].data());
        ASSERT_EQ(lengths[i], want ? want_length : 0) << text(addrs[i].data());
      }
      EXPECT_EQ(found, want_found);
      if (n == 1000) {
        EXPECT_GT(found, 100u) << "the tables must answer something";
      }
    }
  }
  // The lengths are optional.
  std::vector<morva_rte*> routes(100);
  morva_get_best_routes(kFive, addrs[0].data(), 100, routes.data(), nullptr);
  for (uint32_t i = 0; i < 100; i++) {
    EXPECT_EQ(routes[i], morva_get_best_route(kFive, addrs[i].data(), nullptr, nullptr));
  }
}

// The call finds its table afresh whenever the set of tables changed since the last call, as the
// single lookups do: a removed table answers nothing, one made again under the same id its own
// routes.
TEST_F(BulkLookupTest, FollowsTablesRemovedAndMadeAgain) {
  morva_tib* five = add_table(kFive, "five", "red");
  add_path(add_route(five, "2001:db8::/32"), client(), "fe80::1", 1);
  start();
  const Addr a = addr("2001:db8::1");
  auto bulk = [&](uint8_t* length) {
    ReadLock lock;
    morva_rte* route = nullptr;
    morva_get_best_routes(kFive, a.data(), 1, &route, length);
    EXPECT_EQ(route, morva_get_best_route(kFive, a.data(), nullptr, nullptr));
    return route;
  };
  uint8_t length = 0;
  EXPECT_NE(bulk(&length), nullptr);
  EXPECT_EQ(length, 32);
  {
    auto guard = write_guard();
    ASSERT_TRUE(store().remove_table(kFive));
  }
  EXPECT_EQ(bulk(&length), nullptr);
  EXPECT_EQ(length, 0);
  morva_tib* again = add_table(kFive, "five again", "red");
  add_path(add_route(again, "2001:db8:0:1::/64"), client(), "fe80::1", 1);
  add_path(add_route(again, "2001:db8::/48"), client(), "fe80::1", 1);
  EXPECT_NE(bulk(&length), nullptr);
  EXPECT_EQ(length, 48);
}

TEST_F(BulkLookupTest, RefusesWithoutStartUpOrOutputs) {
  add_path(add_route("::/0"), client(), "fe80::1", 1);
  Addr a = addr("2001:db8::1");
  morva_rte* route = reinterpret_cast<morva_rte*>(8);
  EXPECT_EQ(morva_get_best_routes(kDefaultTableId, a.data(), 1, &route, nullptr), 0u);
  EXPECT_EQ(route, reinterpret_cast<morva_rte*>(8)) << "nothing written before start-up";
  start();
  ReadLock lock;
  EXPECT_EQ(morva_get_best_routes(kDefaultTableId, a.data(), 1, nullptr, nullptr), 0u);
  EXPECT_EQ(morva_get_best_routes(kDefaultTableId, nullptr, 1, &route, nullptr), 0u);
  EXPECT_EQ(morva_get_best_routes(kDefaultTableId, a.data(), 0, &route, nullptr), 0u);
  EXPECT_EQ(morva_get_best_routes(kDefaultTableId, a.data(), 1, &route, nullptr), 1u);
  EXPECT_NE(route, nullptr);
}

}  // namespace
}  // namespace morva::testing
