// Writing the RIB through the store: loading Internet-like tables of 200,000 and 1,000,000
// prefixes with one path each (one write-lock hold per 7153 routes, the records of one add
// message), and churn on a loaded table (a second client's path added to and removed from random
// routes, re-ordering each time).  The segment starts small, so the load includes its growth.
//
//   bench_store_load [--benchmark_filter=...]
//
// Reports routes (or paths) per second, bytes of the main segment per route, and how often the
// segment grew.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "store/isolated_rib.h"
#include "support/prefix_table.h"

namespace {

using morva::store::IsolatedRib;
using morva::store::PathSpec;
using morva::store::Prefix;
using morva::store::Store;

constexpr size_t kRoutesPerMessage = 7153;

const std::vector<morva::bench::prefix6>& table_of(size_t count) {
  static std::vector<morva::bench::prefix6> small = morva::bench::internet_like_table(200000, 7);
  static std::vector<morva::bench::prefix6> large = morva::bench::internet_like_table(1000000, 7);
  return count == small.size() ? small : large;
}

PathSpec direct_spec(uint8_t distance, uint32_t metric) {
  PathSpec spec;
  spec.iod = 7;
  spec.gateway[0] = 0xFE;
  spec.gateway[1] = 0x80;
  spec.gateway[15] = 1;
  spec.distance = distance;
  spec.metric = metric;
  return spec;
}

Prefix prefix_of(const morva::bench::prefix6& entry) {
  Prefix p;
  std::memcpy(p.addr, entry.addr.data(), sizeof p.addr);
  p.len = entry.len;
  return p;
}

// Loads the table, one guard per message; false when the segment could not hold it.
bool load(IsolatedRib& rib, morva_pib* client, const std::vector<morva::bench::prefix6>& table) {
  Store& store = rib.store();
  const PathSpec spec = direct_spec(110, 10);
  for (size_t first = 0; first < table.size(); first += kRoutesPerMessage) {
    Store::WriteGuard guard(store);
    const size_t last = std::min(table.size(), first + kRoutesPerMessage);
    for (size_t i = first; i < last; ++i) {
      morva_rte* rte = store.add_route(rib.default_table(), prefix_of(table[i]));
      if (rte == nullptr || store.add_path(rte, client, spec) == nullptr) return false;
    }
  }
  return true;
}

void open_or_die(IsolatedRib& rib) {
  morva::store::StoreConfig config;
  config.main_initial_size = 1u << 20;
  if (!rib.open(config)) {
    std::fprintf(stderr, "cannot create the RIB\n");
    std::abort();
  }
}

void BM_LoadTable(benchmark::State& state) {
  const auto& table = table_of(static_cast<size_t>(state.range(0)));
  uint64_t bytes = 0;
  uint64_t grows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    IsolatedRib rib;
    open_or_die(rib);
    morva_pib* client = rib.add_client("bgp");
    state.ResumeTiming();
    if (!load(rib, client, table)) {
      state.SkipWithError("the segment could not hold the table");
      return;
    }
    state.PauseTiming();
    bytes = rib.store().main_stats().bytes_in_use;
    grows = rib.store().main_stats().grow_count;
    rib.close();
    state.ResumeTiming();
  }
  state.counters["routes/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * table.size()), benchmark::Counter::kIsRate);
  state.counters["bytes/route"] = static_cast<double>(bytes) / static_cast<double>(table.size());
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["grows"] = static_cast<double>(grows);
}
BENCHMARK(BM_LoadTable)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

// A second client's equal path goes onto a random route and off again: two re-orders, one
// contribution made and removed, the route's list scanned each time.
void BM_PathChurn(benchmark::State& state) {
  const auto& table = table_of(static_cast<size_t>(state.range(0)));
  IsolatedRib rib;
  open_or_die(rib);
  morva_pib* bgp = rib.add_client("bgp");
  morva_pib* ospf = rib.add_client("ospf");
  if (!load(rib, bgp, table)) {
    state.SkipWithError("the segment could not hold the table");
    return;
  }
  Store& store = rib.store();
  std::vector<morva_rte*> routes;
  for (size_t i = 0; i < table.size(); i += table.size() / 4096) {
    routes.push_back(store.find_route(rib.default_table(), prefix_of(table[i])));
  }
  const PathSpec spec = direct_spec(110, 10);
  size_t next = 0;
  for (auto _ : state) {
    morva_rte* rte = routes[next++ % routes.size()];
    Store::WriteGuard guard(store);
    morva_nh* nh = store.add_path(rte, ospf, spec);
    benchmark::DoNotOptimize(rte->best_count);
    store.remove_path(rte, nh);
  }
  state.counters["add+remove/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PathChurn)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// A client with a few routes deregisters from a loaded table: its paths come off those routes
// and its block goes, all under one write-lock hold that readers wait out.
void BM_RemoveSmallClient(benchmark::State& state) {
  const auto& table = table_of(static_cast<size_t>(state.range(0)));
  IsolatedRib rib;
  open_or_die(rib);
  morva_pib* bgp = rib.add_client("bgp");
  if (!load(rib, bgp, table)) {
    state.SkipWithError("the segment could not hold the table");
    return;
  }
  Store& store = rib.store();
  const PathSpec spec = direct_spec(1, 0);
  for (auto _ : state) {
    state.PauseTiming();
    morva_pib* small = rib.add_client("static");
    for (size_t i = 0; i < 16; ++i) {
      store.add_path(store.find_route(rib.default_table(), prefix_of(table[i * 997])), small, spec);
    }
    state.ResumeTiming();
    store.remove_client(small);
  }
}
BENCHMARK(BM_RemoveSmallClient)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
