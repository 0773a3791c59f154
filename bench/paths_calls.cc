// Calls per second of resolution, load-share path choice and the redistribution filter on an
// Internet-like table of a million prefixes, for routes of 1, 4 and 16 equal-cost paths.
#include <benchmark/benchmark.h>
#include <morva/morva.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "store/isolated_rib.h"
#include "support/prefix_table.h"

namespace {

using morva::bench::address6;
using morva::bench::prefix6;
using morva::store::kDefaultTableId;

constexpr size_t kTablePrefixes = 1000000;
// Three widths need 3 * 4096 = 12,288 slots; one slot per 64 prefixes gives 15,625 in a million,
// so they fit.
constexpr size_t kEcmpRoutes = 4096;  // routes of each ECMP width, spread through the table
constexpr int kWidths[] = {1, 4, 16};

// The measured routes of one width. The redistribution benchmark asks by route, the two lookup
// benchmarks by address.
struct ecmp_class {
  std::vector<prefix6> routes;
  std::vector<address6> addresses;
};

// Shared by all benchmarks. `ready` turns true only when the table, the client library and the
// addresses of each class are usable.
struct bench_rib {
  morva::store::IsolatedRib rib;
  morva_pib* owner = nullptr;
  morva_pib* asking = nullptr;
  ecmp_class classes[3];
  bool ready = false;
};

// Inverse of kWidths. Any width other than 1 or 4 lands in the last class.
int width_index(int width) {
  return width == 1 ? 0 : width == 4 ? 1 : 2;
}

// Gives the route `width` direct paths of the owner, all best.
bool add_paths(morva::store::Store& store, morva_nib* nib, morva_rte* rte, int width,
               uint32_t seed) {
  for (int i = 0; i < width; ++i) {
    morva::store::PathSpec spec;
    spec.gateway[0] = 0xFE;
    spec.gateway[1] = 0x80;
    // The seed (the prefix's index) and the last byte, 1 to 16, give each path of a route its own
    // gateway.
    std::memcpy(spec.gateway + 8, &seed, sizeof seed);
    spec.gateway[15] = static_cast<uint8_t>(i + 1);
    // Interfaces run from 1 to 64, and up to 64 consecutive paths get different ones: seed 64 and
    // i = 3 give 1 + 67 % 64 = 4.
    spec.iod = static_cast<uint32_t>(1 + (seed + i) % 64);
    morva_nh* nh = store.new_path(nib, spec);
    if (!nh) return false;
    store.append_to_list(rte, nh, false);
    store.chain_to_contribution(store.contribution_for(rte, nib, false), nh);
  }
  // Set once all paths are on the list, so the count never exceeds what is there.
  store.set_best_counts(rte, static_cast<uint8_t>(width), 0);
  return true;
}

// The static initialiser builds the RIB on the first call; later calls return the same pointer,
// even after a failure, which is not retried. The object is never freed, as the benchmarks use it
// until exit.
bench_rib* build() {
  static bench_rib* built = [] {
    auto* b = new bench_rib;
    morva::store::StoreConfig config;
    config.main_initial_size = 64u << 20;
    if (!b->rib.open(config) || !b->rib.post_gate()) return b;
    auto& store = b->rib.store();
    const std::vector<prefix6> table = morva::bench::internet_like_table(kTablePrefixes, 42);
    {
      // Held for the whole fill and released at the end of this block, before the same thread
      // takes the read lock below.
      morva::store::Store::WriteGuard guard(store);
      b->owner = store.add_client("owner", 1, 0);
      b->asking = store.add_client("asking", 2, 0);
      morva_nib* nib = store.nib_for(b->owner, kDefaultTableId);
      store.nib_for(b->asking, kDefaultTableId);
      // One bit per client, counted from index 1: index 2 sets bit 1, so the mask is 2. It marks
      // the owner's routes for the asking client, which BM_DoRedistRoute queries as.
      morva_nib_set_redist_mask(nib, uint64_t{1} << (b->asking->client_index - 1));
      morva_tib* tib = b->rib.default_table();
      for (size_t i = 0; i < table.size(); ++i) {
        morva::store::Prefix p;
        std::memcpy(p.addr, table[i].addr.data(), 16);
        p.len = table[i].len;
        morva_rte* rte = store.add_route(tib, p);
        // Every 64th prefix is one of the measured ECMP routes; the rest carry one path.
        int width = 1;
        const size_t slot = i / 64;
        // Widths rotate by slot: prefix 0 gets 1 path, prefix 64 gets 4, prefix 128 gets 16,
        // prefix 192 gets 1 again.
        if (i % 64 == 0 && slot < 3 * kEcmpRoutes) width = kWidths[slot % 3];
        if (!rte || !add_paths(store, nib, rte, width, static_cast<uint32_t>(i))) {
          std::fprintf(stderr, "building the table failed at prefix %zu\n", i);
          return b;
        }
        // The slot is tested again because width 1 alone does not tell a measured route from the
        // ordinary ones.
        if (i % 64 == 0 && slot < 3 * kEcmpRoutes)
          b->classes[width_index(width)].routes.push_back(table[i]);
      }
    }
    b->ready = morva_api_init() == 1;
    if (!b->ready) return b;
    // Keep only the addresses whose longest match is a route of the class's width: an address
    // may fall into a longer single-path prefix inside the chosen one.
    morva_acquire_rdlock();
    const morva_tib* tib = morva_get_tib_by_tid(kDefaultTableId);
    for (int w = 0; w < 3; ++w) {
      for (const address6& a : morva::bench::addresses_hitting(b->classes[w].routes, 8192, 7)) {
        const uint8_t* key = nullptr;
        uint8_t len = 0;
        const morva_rte* rte = morva_get_best_unicast_route(tib, a.data(), 128, &key, &len);
        if (rte && rte->best_count == kWidths[w]) b->classes[w].addresses.push_back(a);
      }
      // One empty class makes the whole RIB unusable, since the benchmarks take an index modulo
      // the number of addresses.
      b->ready = b->ready && !b->classes[w].addresses.empty();
    }
    morva_release_rdlock();
    return b;
  }();
  return built;
}

// Called before the timed loop, so the first benchmark's build is not measured. Null means the
// skip has already been reported.
const ecmp_class* setup(benchmark::State& state) {
  bench_rib* b = build();
  if (!b->ready) {
    state.SkipWithError("cannot build the RIB");
    return nullptr;
  }
  return &b->classes[width_index(static_cast<int>(state.range(0)))];
}

void BM_ResolveNextHop(benchmark::State& state) {
  const ecmp_class* c = setup(state);
  if (!c) return;
  size_t i = 0, resolved = 0;
  morva_prefix_arg arg{};
  arg.length = 128;
  for (auto _ : state) {
    std::memcpy(arg.addr, c->addresses[i++ % c->addresses.size()].data(), 16);
    uint32_t iod = 0;
    // Each call should add 1. Comparing the sum with the iterations after the loop catches failed
    // lookups without a branch inside it.
    resolved += morva_resolve_next_hop(kDefaultTableId, &arg, &iod, nullptr, nullptr);
    benchmark::DoNotOptimize(iod);
  }
  if (resolved != static_cast<size_t>(state.iterations())) state.SkipWithError("unresolved");
  state.SetItemsProcessed(state.iterations());
}

void BM_GetPath(benchmark::State& state) {
  const ecmp_class* c = setup(state);
  if (!c) return;
  size_t i = 0, found = 0;
  // One fixed source; the destination and the 16-bit value taken from i change from call to call,
  // so the choice is made for varied flows. That value wraps after 65,536 calls.
  const address6 src = c->addresses[0];
  for (auto _ : state) {
    const address6& dst = c->addresses[i++ % c->addresses.size()];
    uint8_t gateway[16];
    uint32_t iod = 0;
    found += morva_get_path(kDefaultTableId, dst.data(), src.data(), static_cast<uint16_t>(i), 80,
                            gateway, &iod, nullptr, nullptr, nullptr, 0);
    benchmark::DoNotOptimize(gateway);
  }
  if (found != static_cast<size_t>(state.iterations())) state.SkipWithError("no path");
  state.SetItemsProcessed(state.iterations());
}

void BM_DoRedistRoute(benchmark::State& state) {
  const ecmp_class* c = setup(state);
  if (!c) return;
  // The client whose bit was set in the owner's mask; build() only returns the existing RIB here.
  const morva_pib* asking = build()->asking;
  size_t i = 0, taken = 0;
  morva_redist_info info;
  for (auto _ : state) {
    const prefix6& p = c->routes[i++ % c->routes.size()];
    uint32_t flags = 0;
    taken += morva_do_redist_route(asking, kDefaultTableId, p.addr.data(), p.len, &info, &flags);
    benchmark::DoNotOptimize(info);
  }
  if (taken != static_cast<size_t>(state.iterations())) state.SkipWithError("not taken");
  state.SetItemsProcessed(state.iterations());
}

// The arguments have to match kWidths, because width_index puts any other number in the 16-path
// class.
BENCHMARK(BM_ResolveNextHop)->ArgName("paths")->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(BM_GetPath)->ArgName("paths")->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(BM_DoRedistRoute)->ArgName("paths")->Arg(1)->Arg(4)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
