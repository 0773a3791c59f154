// Random message sequences from several clients checked after every message against a plain
// model of what each client has sent: the same paths, best paths first in (distance, metric)
// order, the best count, one contribution per client holding exactly its paths, route counts.
#include <map>
#include <random>
#include <tuple>

#include "apply_fixture.h"

namespace morva::testing {
namespace {

using Consistency = ApplyTest;

struct ModelPath {
  uint8_t distance;
  uint32_t metric;
};
// prefix index -> client -> gateway index -> path
using Model = std::map<int, std::map<const morva_pib*, std::map<int, ModelPath>>>;

// The index is written in decimal but read as a hexadecimal group, so 10 becomes group 0x10. The
// prefixes remain distinct, which is all the model needs.
std::string prefix_of(int i) {
  return "2001:db8:" + std::to_string(i) + "::/48";
}
std::string gateway_of(int g) {
  return "fe80::" + std::to_string(g + 1);
}

// Compares one route with what the model wants for it. No wanted paths means that the route must
// not exist. Each client in `want` must have at least one path, since the number of contributions
// is compared with the number of map entries.
void check_route(morva_rte* rte, const std::map<const morva_pib*, std::map<int, ModelPath>>& want,
                 uint32_t ecmp_max, const std::string& where) {
  SCOPED_TRACE(where);
  size_t total = 0;
  for (const auto& [client, paths] : want) total += paths.size();
  if (total == 0) {
    EXPECT_EQ(rte, nullptr);
    return;
  }
  ASSERT_NE(rte, nullptr);
  const auto paths = list_paths(rte);
  ASSERT_EQ(paths.size(), total);
  for (size_t i = 1; i < paths.size(); ++i) {
    // Equal neighbours are allowed: the order among paths with the same distance and metric is not
    // checked.
    EXPECT_LE(std::make_tuple(paths[i - 1]->distance, paths[i - 1]->metric),
              std::make_tuple(paths[i]->distance, paths[i]->metric));
  }
  size_t best = 0;
  // Counts the leading paths that tie with the first. For (1,0), (1,0), (1,2) that is 2; with four
  // ties and a limit of 3 the route must report 3, though all four stay in its list.
  while (best < paths.size() && paths[best]->distance == paths[0]->distance &&
         paths[best]->metric == paths[0]->metric) {
    ++best;
  }
  EXPECT_EQ(rte->best_count, std::min<size_t>(best, ecmp_max));
  const auto cs = contributions(rte);
  EXPECT_EQ(cs.size(), want.size());
  for (const morva_rte_nib* c : cs) {
    const auto* nib = morva_link_to<morva_nib>(c->nib);
    const auto* owner = morva_link_to<morva_pib>(nib->pib);
    auto it = want.find(owner);
    ASSERT_NE(it, want.end());
    const auto chain = chain_paths(c);
    EXPECT_EQ(chain.size(), it->second.size());
    for (const morva_nh* nh : chain) {
      EXPECT_EQ(nh->nib, c->nib);
      bool found = false;
      for (const auto& [g, p] : it->second) {
        // The gateway alone identifies a client's path here, because the test derives the
        // interface index from the same gateway index.
        if (std::memcmp(morva_link_to<morva_nh_info>(nh->nh_info)->u.gateway,
                        addr(gateway_of(g).c_str()).data(), 16) == 0) {
          EXPECT_EQ(nh->distance, p.distance);
          EXPECT_EQ(nh->metric, p.metric);
          found = true;
        }
      }
      EXPECT_TRUE(found);
    }
  }
}

// Each round changes the store through a message and the model by hand, then compares all twelve
// prefixes. Whoever adds a kind of message has to update both sides in the same round.
TEST_F(Consistency, RandomMessagesKeepTheRibEqualToTheModel) {
  apply::ApplyConfig config;
  // Up to three clients with four gateways each can give a route twelve paths, so the limit of 3
  // can be exceeded by ties.
  config.ecmp_max = 3;
  make_applier(config);
  morva_pib* isis = add_client("isis");
  const std::vector<morva_pib*> clients = {ospf_, bgp_, isis};
  constexpr int kPrefixes = 12, kGateways = 4, kMessages = 300;
  // The fixed seed repeats the same sequence on each run, so a message number in a failure can be
  // found again. An added or removed call to rng() changes everything after it.
  std::mt19937 rng(20261222);
  Model model;
  for (int m = 0; m < kMessages; ++m) {
    morva_pib* client = clients[rng() % clients.size()];
    const int records = 1 + int(rng() % 6);
    // Of ten values, 0 to 4 add, 5 to 7 delete, 8 modifies and 9 deletes all of the client's
    // routes.
    const int kind = int(rng() % 10);
    if (kind < 5) {
      std::vector<morva_route_add_rec> recs;
      for (int r = 0; r < records; ++r) {
        const int p = int(rng() % kPrefixes), g = int(rng() % kGateways);
        // Three distances and three metrics give just nine combinations, which makes ties
        // frequent.
        const auto distance = uint8_t(1 + rng() % 3);
        const uint32_t metric = rng() % 3;
        recs.push_back(
            direct(prefix_of(p).c_str(), gateway_of(g).c_str(), uint32_t(g), distance, metric));
        // If a batch holds the same path twice, the later record overwrites the earlier one, so
        // the model expects records to be applied in order.
        model[p][client][g] = {distance, metric};
      }
      add(client, recs);
    } else if (kind < 8) {
      std::vector<morva_route_del_rec> recs;
      for (int r = 0; r < records; ++r) {
        const int p = int(rng() % kPrefixes), g = int(rng() % kGateways);
        if (rng() % 2) {
          recs.push_back(del_all(prefix_of(p).c_str()));
          model[p].erase(client);
        } else {
          recs.push_back(del_one(prefix_of(p).c_str(), gateway_of(g).c_str(), uint32_t(g)));
          // Looked up with count() first, because model[p][client] would create an empty entry,
          // which check_route would count as a contribution.
          if (model[p].count(client)) {
            model[p][client].erase(g);
            if (model[p][client].empty()) model[p].erase(client);
          }
        }
      }
      del(client, recs);
    } else if (kind < 9) {
      std::vector<morva_route_mod_rec> mods;
      const int p = int(rng() % kPrefixes);
      store::Prefix pr;
      store::parse_prefix(prefix_of(p).c_str(), &pr);
      const uint32_t metric = rng() % 3;
      mods.resize(1);
      morva_route_modify(&mods[0], kDefaultTableId, pr.addr, pr.len, MORVA_MOD_METRIC, metric);
      // The client may have no path on this prefix; the model then stays as it is.
      send(client, batch(MORVA_REQ_MODIFY_ROUTES, client, mods));
      if (model[p].count(client)) {
        for (auto& [g, path] : model[p][client]) path.metric = metric;
      }
    } else {
      morva_delete_all_req req{};
      req.hdr.minor = MORVA_REQ_DELETE_ALL_ROUTES;
      ASSERT_TRUE(applier().apply_message(client, &req, sizeof req));
      for (auto& [p, by_client] : model) by_client.erase(client);
    }
    size_t routes = 0;
    for (int p = 0; p < kPrefixes; ++p) {
      check_route(route(prefix_of(p).c_str()), model[p], config.ecmp_max,
                  "message " + std::to_string(m) + ", " + prefix_of(p));
      // Indexing may have left a prefix in the model with no clients, so emptiness is tested
      // rather than the number of entries.
      routes += model[p].empty() ? 0 : 1;
    }
    ASSERT_EQ(default_table()->route_count, routes) << "message " << m;
    // A failed ASSERT in check_route leaves only that function. Stopping here keeps one mismatch
    // from being reported again for each later message.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace morva::testing
