// The server applying client messages (decoding, checks, best-path order, bookkeeping, one
// write-lock hold per message) to an isolated RIB: an Internet-like table of 200,000 routes added
// in full add messages (7153 records each) and deleted again in full delete messages (18709),
// and the re-resolution of tracked next hops after a message that changes a covering route.
//
//   bench_apply_batches [--benchmark_filter=...]
//
// Reports records per second; compare with bench_store_load's bare store load to see what the
// applier adds on top of the store.
#include <benchmark/benchmark.h>
#include <morva/records.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "apply/apply.h"
#include "store/isolated_rib.h"
#include "support/prefix_table.h"

namespace {

using morva::apply::Applier;
using morva::store::IsolatedRib;
using morva::store::kDefaultTableId;

constexpr size_t kAddChunk = MORVA_ADD_ROUTE_CHUNK;
constexpr size_t kDeleteChunk = MORVA_DELETE_ROUTE_CHUNK;

template <class Rec>
std::vector<std::vector<uint8_t>> messages(uint16_t minor, const morva_pib* client,
                                           const std::vector<Rec>& recs, size_t chunk) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t first = 0; first < recs.size(); first += chunk) {
    const size_t n = std::min(chunk, recs.size() - first);
    morva_batch_hdr h{};
    h.hdr.major = MORVA_REQ_MAJOR;
    h.hdr.minor = minor;
    h.client = morva_ptr_link(client);
    h.count = static_cast<uint32_t>(n);
    std::vector<uint8_t> m(sizeof h + n * sizeof(Rec));
    std::memcpy(m.data(), &h, sizeof h);
    std::memcpy(m.data() + sizeof h, &recs[first], n * sizeof(Rec));
    out.push_back(std::move(m));
  }
  return out;
}

void open_or_die(IsolatedRib& rib) {
  if (!rib.open()) {
    std::fprintf(stderr, "cannot create the RIB\n");
    std::abort();
  }
}

void BM_AddThenDeleteTable(benchmark::State& state) {
  const auto table = morva::bench::internet_like_table(static_cast<size_t>(state.range(0)), 7);
  IsolatedRib rib;
  open_or_die(rib);
  morva_pib* bgp = rib.add_client("bgp");
  Applier applier(rib.store(), {});
  std::vector<morva_route_add_rec> adds(table.size());
  std::vector<morva_route_del_rec> dels(table.size());
  const uint8_t gw[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (size_t i = 0; i < table.size(); ++i) {
    morva_route_add_direct(&adds[i], kDefaultTableId, table[i].addr.data(), table[i].len, gw, 7, 20,
                           uint32_t(i));
    morva_route_del_all_paths(&dels[i], kDefaultTableId, table[i].addr.data(), table[i].len);
  }
  const auto add_msgs = messages(MORVA_REQ_ADD_ROUTES, bgp, adds, kAddChunk);
  const auto del_msgs = messages(MORVA_REQ_DELETE_ROUTES, bgp, dels, kDeleteChunk);
  double add_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& m : add_msgs) applier.apply_message(bgp, m.data(), m.size());
    add_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rib.default_table()->route_count != table.size()) {
      state.SkipWithError("not every route was applied");
      return;
    }
    for (const auto& m : del_msgs) applier.apply_message(bgp, m.data(), m.size());
  }
  const double n = static_cast<double>(state.iterations() * table.size());
  state.counters["records/s"] = benchmark::Counter(2 * n, benchmark::Counter::kIsRate);
  state.counters["adds/s"] = n / add_seconds;
}
BENCHMARK(BM_AddThenDeleteTable)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Tracked next hops in a loaded table: one message changes a route that covers some of them,
// and every entry of the table is looked up again before the lock is released.
void BM_ReresolveAfterAChange(benchmark::State& state) {
  const size_t rnhs = static_cast<size_t>(state.range(0));
  const auto table = morva::bench::internet_like_table(200000, 7);
  IsolatedRib rib;
  open_or_die(rib);
  morva_pib* bgp = rib.add_client("bgp");
  morva_pib* igp = rib.add_client("igp");
  Applier applier(rib.store(), {});
  std::vector<morva_route_add_rec> adds(table.size());
  const uint8_t gw[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (size_t i = 0; i < table.size(); ++i) {
    morva_route_add_direct(&adds[i], kDefaultTableId, table[i].addr.data(), table[i].len, gw, 7,
                           110, 0);
  }
  for (const auto& m : messages(MORVA_REQ_ADD_ROUTES, igp, adds, kAddChunk)) {
    applier.apply_message(igp, m.data(), m.size());
  }
  std::vector<morva_rnh_rec> tracked(rnhs);
  for (size_t i = 0; i < rnhs; ++i) {
    auto addr = table[(i * 7919) % table.size()].addr;
    addr[15] |= 1;
    morva_rnh_track(&tracked[i], kDefaultTableId, addr.data(), 128, uint32_t(i));
  }
  for (const auto& m : messages(MORVA_REQ_ADD_RNHS, bgp, tracked, tracked.size())) {
    applier.apply_message(bgp, m.data(), m.size());
  }
  // The change: a better path on one route of typical length, then its removal.
  size_t pick = 0;
  while (table[pick].len < 32) ++pick;
  std::vector<morva_route_add_rec> change = {adds[pick]};
  change[0].distance = 20;
  std::vector<morva_route_del_rec> undo(1);
  morva_route_del_all_paths(&undo[0], kDefaultTableId, table[pick].addr.data(), table[pick].len);
  const auto add_msg = messages(MORVA_REQ_ADD_ROUTES, bgp, change, 1)[0];
  const auto del_msg = messages(MORVA_REQ_DELETE_ROUTES, bgp, undo, 1)[0];
  for (auto _ : state) {
    applier.apply_message(bgp, add_msg.data(), add_msg.size());
    applier.apply_message(bgp, del_msg.data(), del_msg.size());
  }
  state.counters["messages/s"] = benchmark::Counter(2.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["tracked"] = static_cast<double>(applier.tracked_rnh_count());
  state.counters["changed_len"] = table[pick].len;
}
BENCHMARK(BM_ReresolveAfterAChange)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A small client leaves a large table: its delete-all (and a restart's stale marking) reaches its
// own routes through its contributions, so the cost follows the client's routes, not the table's,
// all of it under the write lock.  Each iteration deletes the client's 100 routes and adds them
// back.
void BM_SmallClientDeleteAll(benchmark::State& state) {
  const auto table = morva::bench::internet_like_table(static_cast<size_t>(state.range(0)), 7);
  IsolatedRib rib;
  open_or_die(rib);
  morva_pib* bgp = rib.add_client("bgp");
  morva_pib* local = rib.add_client("static");
  Applier applier(rib.store(), {});
  std::vector<morva_route_add_rec> adds(table.size());
  const uint8_t gw[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (size_t i = 0; i < table.size(); ++i) {
    morva_route_add_direct(&adds[i], kDefaultTableId, table[i].addr.data(), table[i].len, gw, 7, 20,
                           0);
  }
  for (const auto& m : messages(MORVA_REQ_ADD_ROUTES, bgp, adds, kAddChunk)) {
    applier.apply_message(bgp, m.data(), m.size());
  }
  std::vector<morva_route_add_rec> mine(100);
  for (size_t i = 0; i < mine.size(); ++i) {
    mine[i] = adds[(i * 7919) % adds.size()];
    mine[i].distance = 1;
  }
  const auto add_msg = messages(MORVA_REQ_ADD_ROUTES, local, mine, mine.size())[0];
  morva_delete_all_req del{};
  del.hdr.major = MORVA_REQ_MAJOR;
  del.hdr.minor = MORVA_REQ_DELETE_ALL_ROUTES;
  del.client = morva_ptr_link(local);
  applier.apply_message(local, add_msg.data(), add_msg.size());
  for (auto _ : state) {
    applier.apply_message(local, &del, sizeof del);
    applier.apply_message(local, add_msg.data(), add_msg.size());
  }
  if (rib.default_table()->route_count != table.size()) {
    state.SkipWithError("the table lost or gained routes");
  }
  state.counters["delete_all/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SmallClientDeleteAll)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
