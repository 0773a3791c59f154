// Longest-match lookups through the library against the bare tree lookup underneath them, on
// internet-like tables of 200,000 and 1,000,000 prefixes built by the store in this process, and
// against DPDK's rte_lpm6 and rte_fib6 on the same prefixes.  The library's figure includes its
// reader bracket (acquire, lookup, release), as a reader pays it.
//
//   bench_view_lookup [--ref_huge] [--benchmark_filter=...]
//
// The RIB's segments go where the library and server put them, so MORVA_SHMDIR=DIR on a tmpfs
// mounted huge=always runs the tree and the library on huge pages; BM_TableRows prints how much
// of the segments got them.  rte_lpm6 and rte_fib6 run in DPDK's own memory on 4 KiB pages, or
// with --ref_huge on 2 MiB pages where the system gives them, so that huge-page runs compare
// like with like; each table's header says which page size each structure got:
//
//   unshare -m sh -c 'mount -t tmpfs -o size=4g,huge=always none /mnt &&
//                     MORVA_SHMDIR=/mnt taskset -c 3 bench_view_lookup --ref_huge'
//
// BM_TableRows prints, for each table, on addresses that hit a prefix and on addresses that
// miss every prefix, the rates and ratios of: rte_lpm6 single and bulk(64), rte_fib6 bulk(64),
// the bare tree (most specific leaf, all covering leaves, bulk), the library without a lock, with
// one hold around 64 lookups, with one bracket per lookup, and the bulk call
// morva_get_best_routes (64 addresses a call), all timed in shuffled rounds in one run.
//
// BM_CallRows prints, for the same tables and address sets, every lookup call of the library
// (longest match, for a prefix, unicast, direct, exact, the load-share choice, the flow's path,
// the multicast reverse path) with one bracket per call as its callers use it, beside the bare
// tree operation it wraps plus what it reads of the route and paths, and rte_lpm6 where it has
// the same lookup.
//
// Besides Google Benchmark's own figures, each lookup benchmark reports lookups per second; the
// summary at the end prints the library's cost relative to the bare tree, from rounds that time
// the tree and the library side by side (back to back and one lookup at a time), and the
// 4-thread scaling: the figures the library is held to.
#include <benchmark/benchmark.h>
#include <morva/morva.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/ipv4/tarn.h"
#include "platform/testing/platform_test.h"
#include "platform/tree/patricia.h"
#include "store/isolated_rib.h"
#include "support/huge_pages.h"
#include "support/prefix_table.h"
#include "support/reference_lpm.h"

namespace {

constexpr size_t kPrefixes = 1000000;
constexpr size_t kSmallPrefixes = 200000;
constexpr uint32_t kSmallTableId = 2;
constexpr size_t kProbes = 1 << 16;  // addresses looked up in turn, all covered by some prefix
// The rows' address sets: each form of each round looks up its own window of them, far enough
// from the windows just before it that it finds none of their lines in the cache.
constexpr size_t kRowProbes = 1 << 20;

// One table of the RIB with the prefixes it was built from and its address sets.
struct TableSet {
  uint32_t table_id = 0;
  morva_tib* tib = nullptr;
  std::vector<morva::bench::prefix6> prefixes;
  std::vector<morva::bench::address6> hits;
  std::vector<morva::bench::address6> misses;
  // Exact lookups: table prefixes drawn at random, and the miss addresses as /128 prefixes.
  std::vector<morva::bench::prefix6> exact_hits;
  std::vector<morva::bench::prefix6> exact_misses;
};

struct Rib {
  morva::store::IsolatedRib rib;
  morva_tib* table = nullptr;
  std::vector<morva::bench::address6> probes;
  TableSet sets[2];  // 200,000 and 1,000,000 prefixes
};

void add_routes(Rib& r, morva_tib* tib, morva_pib* client,
                const std::vector<morva::bench::prefix6>& table) {
  morva::store::Store::WriteGuard guard(r.rib.store());
  morva::store::PathSpec spec;
  spec.iod = 7;
  spec.gateway[0] = 0xFE;
  spec.gateway[1] = 0x80;
  spec.gateway[15] = 1;
  // Direct paths, so that the direct-route lookup and the multicast reverse path end at the most
  // specific route as the other lookups do, and measure the tree rather than a scan.
  spec.flags = MORVA_NH_FLAG_DIRECT;
  for (const auto& entry : table) {
    morva::store::Prefix p;
    memcpy(p.addr, entry.addr.data(), sizeof p.addr);
    p.len = entry.len;
    morva_rte* rte = r.rib.store().add_route(tib, p);
    if (rte && !rte->paths) r.rib.store().add_path(rte, client, spec);
  }
}

// Built once, by whichever benchmark thread comes first; the others wait for it.
Rib& build_rib();
Rib& rib() {
  static Rib& r = build_rib();
  return r;
}

Rib& build_rib() {
  static Rib r;
  morva::store::StoreConfig config;
  config.main_initial_size = 256u << 20;
  if (!r.rib.open(config)) {
    fprintf(stderr, "cannot create the RIB\n");
    abort();
  }
  r.table = r.rib.default_table();
  morva_pib* client = r.rib.add_client("bench");
  TableSet& small = r.sets[0];
  TableSet& large = r.sets[1];
  small.table_id = kSmallTableId;
  small.tib = r.rib.add_table(kSmallTableId, "small");
  small.prefixes = morva::bench::internet_like_table(kSmallPrefixes, 3);
  large.table_id = morva::store::kDefaultTableId;
  large.tib = r.table;
  large.prefixes = morva::bench::internet_like_table(kPrefixes, 1);
  for (TableSet* set : {&small, &large}) {
    if (!set->tib) {
      fprintf(stderr, "cannot create table %u\n", set->table_id);
      abort();
    }
    add_routes(r, set->tib, client, set->prefixes);
    set->hits = morva::bench::addresses_hitting(set->prefixes, kRowProbes, 2 + set->table_id);
    set->misses = morva::bench::addresses_missing(set->prefixes, kRowProbes, 5 + set->table_id);
    uint64_t state = 0x9E3779B97F4A7C15ull * (set->table_id + 1);
    for (size_t i = 0; i < set->misses.size(); i++) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      set->exact_hits.push_back(set->prefixes[(state >> 17) % set->prefixes.size()]);
      set->exact_misses.push_back(morva::bench::prefix6{set->misses[i], 128});
    }
  }
  r.probes.assign(large.hits.begin(), large.hits.begin() + kProbes);
  // The test event log is one line that every thread writes; a reader in production has none.
  morva::platform_test::log_rwlock_events(false);
  if (!r.rib.post_gate() || morva_api_init() != 1) {
    fprintf(stderr, "cannot start the library\n");
    abort();
  }
  return r;
}

void report_rate(benchmark::State& state) {
  state.counters["lookups/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The tree alone: every covering leaf, then the most specific one with a usable route.
inline const morva_rte* bare_best(morva_link tree, const uint8_t* addr) {
  pt_leaf* leaves[PT_MAX_COVERING];
  uint32_t count = 0;
  pt_lookup_return_leafs(tree, addr, 128, leaves, &count);
  for (uint32_t k = count; k-- > 0;) {
    auto* rte = morva_link_to<morva_rte>(morva_leaf_route(leaves[k]));
    if (rte && (rte->best_count | rte->mbest_count)) return rte;
  }
  return nullptr;
}

// The library's lookup alone, with no bracket of the caller's own around it.
inline const morva_rte* library_lookup(const uint8_t* addr) {
  return morva_get_best_route(morva::store::kDefaultTableId, addr, nullptr, nullptr);
}

// What a reader of the library pays: bracket, table lookup, scan, bracket.
inline const morva_rte* library_best(const uint8_t* addr) {
  morva_acquire_rdlock();
  const morva_rte* best = library_lookup(addr);
  morva_release_rdlock();
  return best;
}

// The bare lookup followed by filler that does nothing useful: N no-op instructions, or N loads
// that hit the first-level cache.  What any code between two lookups costs, for reading the
// library's cost there: the processor overlaps one lookup's cache misses with the next one's only
// while the instructions (above all the loads) between them fit its window.
template <int N>
inline const morva_rte* bare_best_and_nops(morva_link tree, const uint8_t* addr) {
  const morva_rte* best = bare_best(tree, addr);
  asm volatile(".rept %c0\n\tnop\n\t.endr" ::"i"(N) : "memory");
  return best;
}
template <int N>
inline const morva_rte* bare_best_and_loads(morva_link tree, const uint8_t* addr) {
  static volatile uint32_t filler[4];
  const morva_rte* best = bare_best(tree, addr);
  uint32_t sum = 0;
#pragma GCC unroll 128
  for (int i = 0; i < N; i++) sum += filler[i & 3];
  benchmark::DoNotOptimize(sum);
  return best;
}

// Independent lookups, one probe after the other; each thread starts at its own place in the
// probe set.  The library's forms must find a route for every probe.  Each form passes its own
// lambda, so the lookup is a direct call, as it was written out in each loop.
template <class Lookup>
void run_back_to_back(benchmark::State& state, Lookup lookup, bool every_probe_found) {
  Rib& r = rib();
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  uint64_t found = 0;
  for (auto _ : state) found += lookup(r.probes[i++ % kProbes].data()) != nullptr;
  benchmark::DoNotOptimize(found);
  if (every_probe_found && found != static_cast<uint64_t>(state.iterations()))
    state.SkipWithError("a probe found no route");
  report_rate(state);
}

void BM_BareTreeLookup(benchmark::State& state) {
  morva_link tree = rib().table->route_tree;
  run_back_to_back(
      state, [tree](const uint8_t* addr) { return bare_best(tree, addr); }, false);
}

void BM_LibraryBestRoute(benchmark::State& state) {
  run_back_to_back(
      state, [](const uint8_t* addr) { return library_best(addr); }, true);
}

// The same lookups with no_lock set: what the library costs without the lock, to tell the lock's
// share of the bracket's cost and of the scaling from the lookup's own.  Every thread sets the
// flag before the start barrier; the first clears it after the end barrier.
void BM_LibraryBestRouteNoLock(benchmark::State& state) {
  rib();
  morva_clt.no_lock = 1;
  run_back_to_back(
      state, [](const uint8_t* addr) { return library_lookup(addr); }, true);
  if (state.thread_index() == 0) morva_clt.no_lock = 0;
}

// A reader that looks up a burst of addresses under one hold, as a protocol walking its updates
// does: the outer acquisition, with its store to the thread's slot, is paid once per burst, and
// each lookup's own (nested) bracket stays thread-local.
constexpr uint64_t kLookupsPerHold = 64;

void BM_LibraryBestRouteHeld(benchmark::State& state) {
  Rib& r = rib();
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  uint64_t found = 0;
  uint64_t in_hold = 0;
  morva_acquire_rdlock();
  for (auto _ : state) {
    found += library_lookup(r.probes[i++ % kProbes].data()) != nullptr;
    if (++in_hold == kLookupsPerHold) {
      morva_release_rdlock();
      morva_acquire_rdlock();
      in_hold = 0;
    }
  }
  morva_release_rdlock();
  if (found != static_cast<uint64_t>(state.iterations()))
    state.SkipWithError("a probe found no route");
  report_rate(state);
}

// One lookup at a time: the next probe's index depends on the previous lookup's answer, so no
// lookup can start before the one before it has finished.  The lookups of the loops above are
// independent, and the processor overlaps the cache misses of one with those of the next as far
// as its window of instructions in flight reaches: every instruction between two lookups narrows
// that overlap, whatever it does (see the no-op figure of the summary).  These compare the tree
// and the library, bracket included, on one lookup's own latency, where neither has the overlap.
// The step is always one; the instruction that makes it zero out the answer still waits for the
// answer, and the compiler cannot see through it.
size_t next_probe(size_t i, const void* answer) {
  auto dependency = reinterpret_cast<uintptr_t>(answer);
#if defined(__x86_64__)
  asm("andq $0, %0" : "+r"(dependency));
#elif defined(__aarch64__)
  asm("and %0, %0, xzr" : "+r"(dependency));
#else
  asm("" : "+r"(dependency));
  dependency = 0;
#endif
  return i + 1 + dependency;
}

template <class Lookup>
void run_one_at_a_time(benchmark::State& state, Lookup lookup) {
  Rib& r = rib();
  size_t i = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    const morva_rte* best = lookup(r.probes[i % kProbes].data());
    found += best != nullptr;
    i = next_probe(i, best);
  }
  if (found != static_cast<uint64_t>(state.iterations()))
    state.SkipWithError("a probe found no route");
  report_rate(state);
}

void BM_BareTreeLookupOneAtATime(benchmark::State& state) {
  morva_link tree = rib().table->route_tree;
  run_one_at_a_time(state, [tree](const uint8_t* addr) { return bare_best(tree, addr); });
}

void BM_LibraryBestRouteOneAtATime(benchmark::State& state) {
  run_one_at_a_time(state, library_best);
}

// The machine is shared and its load drifts between benchmarks run one after the other, which
// moves a ratio of two of them by more than the library's cost.  Here each round runs every form
// over the whole probe set on this thread, in an order that rotates from round to round; the
// ratios are of the forms' median times.
struct TimedForm {
  const char* name;
  double (*run)(Rib&);  // nanoseconds per lookup over the probe set
  std::vector<double> times;
};

template <class Lookup>
double back_to_back_ns(Rib& r, Lookup lookup) {
  const auto start = std::chrono::steady_clock::now();
  uint64_t found = 0;
  for (size_t i = 0; i < kProbes; ++i) found += lookup(r.probes[i].data()) != nullptr;
  benchmark::DoNotOptimize(found);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         kProbes;
}

template <class Lookup>
double one_at_a_time_ns(Rib& r, Lookup lookup) {
  const auto start = std::chrono::steady_clock::now();
  size_t i = 0;
  for (size_t n = 0; n < kProbes; ++n) i = next_probe(i, lookup(r.probes[i % kProbes].data()));
  benchmark::DoNotOptimize(i);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         kProbes;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The forms the rounds time, each over the whole probe set.
double bare_back_to_back(Rib& r) {
  const morva_link tree = r.table->route_tree;
  return back_to_back_ns(r, [tree](const uint8_t* a) { return bare_best(tree, a); });
}
double library_back_to_back(Rib& r) {
  return back_to_back_ns(r, [](const uint8_t* a) { return library_best(a); });
}
// no_lock set: the library's own path, with no lock operation at all.
double library_without_lock_back_to_back(Rib& r) {
  morva_clt.no_lock = 1;
  const double ns = back_to_back_ns(r, [](const uint8_t* a) { return library_lookup(a); });
  morva_clt.no_lock = 0;
  return ns;
}
template <int N>
double bare_and_nops_back_to_back(Rib& r) {
  const morva_link tree = r.table->route_tree;
  return back_to_back_ns(r, [tree](const uint8_t* a) { return bare_best_and_nops<N>(tree, a); });
}
template <int N>
double bare_and_loads_back_to_back(Rib& r) {
  const morva_link tree = r.table->route_tree;
  return back_to_back_ns(r, [tree](const uint8_t* a) { return bare_best_and_loads<N>(tree, a); });
}

// The fillers the summary prints, by name.
constexpr const char* kFillers[] = {"bare+50 nops",  "bare+150 nops", "bare+300 nops",
                                    "bare+15 loads", "bare+30 loads", "bare+60 loads"};
double bare_one_at_a_time(Rib& r) {
  const morva_link tree = r.table->route_tree;
  return one_at_a_time_ns(r, [tree](const uint8_t* a) { return bare_best(tree, a); });
}
double library_one_at_a_time(Rib& r) {
  return one_at_a_time_ns(r, [](const uint8_t* a) { return library_best(a); });
}

void BM_InterleavedRatios(benchmark::State& state) {
  constexpr int kRounds = 31;
  std::vector<TimedForm> forms = {
      {"bare", bare_back_to_back, {}},
      {"library", library_back_to_back, {}},
      {"library without lock", library_without_lock_back_to_back, {}},
      {kFillers[0], bare_and_nops_back_to_back<50>, {}},
      {kFillers[1], bare_and_nops_back_to_back<150>, {}},
      {kFillers[2], bare_and_nops_back_to_back<300>, {}},
      {kFillers[3], bare_and_loads_back_to_back<15>, {}},
      {kFillers[4], bare_and_loads_back_to_back<30>, {}},
      {kFillers[5], bare_and_loads_back_to_back<60>, {}},
      {"bare one at a time", bare_one_at_a_time, {}},
      {"library one at a time", library_one_at_a_time, {}},
  };
  Rib& r = rib();
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (size_t k = 0; k < forms.size(); ++k) {
        TimedForm& form = forms[(k + static_cast<size_t>(round)) % forms.size()];
        form.times.push_back(form.run(r));
      }
    }
  }
  for (const TimedForm& form : forms) {
    state.counters[std::string(form.name) + " ns"] = median(form.times);
  }
}

// ---- the rows of the comparison table ------------------------------------------------------

using morva::bench::address6;
using morva::bench::reference_table;

constexpr uint32_t kBulk = 64;

// A timed form: nanoseconds per lookup over addrs[0..n), n a multiple of kBulk.
struct RowForm {
  const char* name;
  int reference;  // 0 none, 1 rte_lpm6, 2 rte_fib6
  double (*run)(const TableSet&, const reference_table*, const address6*, size_t);
};

template <class Body>
double timed_ns(size_t n, Body body) {
  const auto start = std::chrono::steady_clock::now();
  uint64_t sum = body();
  benchmark::DoNotOptimize(sum);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         static_cast<double>(n);
}

// The bare tree forms read under one hold taken outside the timed loop; the library's forms take
// their own brackets, so that theirs are the outer acquisitions a caller pays, not nested ones.
template <class Timed>
double under_hold(Timed timed) {
  morva_acquire_rdlock();
  const double ns = timed();
  morva_release_rdlock();
  return ns;
}
template <class Body>
double held_timed_ns(size_t n, Body body) {
  return under_hold([&] { return timed_ns(n, body); });
}

double row_lpm6(const TableSet&, const reference_table* ref, const address6* a, size_t n) {
  return timed_ns(n, [&] { return ref->lookup_each(a, n); });
}
double row_ref_bulk(const TableSet&, const reference_table* ref, const address6* a, size_t n) {
  return timed_ns(n, [&] { return ref->lookup_bulk_each(a, n); });
}
double row_tree_best(const TableSet& t, const reference_table*, const address6* a, size_t n) {
  const morva_link tree = t.tib->route_tree;
  return held_timed_ns(n, [&] {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; i++) {
      pt_match match;
      pt_lookup_match(tree, a[i].data(), 128, &match);
      sum += match.route;
    }
    return sum;
  });
}
double row_tree_covering(const TableSet& t, const reference_table*, const address6* a, size_t n) {
  const morva_link tree = t.tib->route_tree;
  return held_timed_ns(n, [&] {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; i++) sum += bare_best(tree, a[i].data()) != nullptr;
    return sum;
  });
}
// The tree's bulk lookup over a[0..n), 64 at a time, each answer read by `answer`.
template <class Answer>
double tree_bulk_ns(const TableSet& t, const address6* a, size_t n, Answer answer) {
  const morva_link tree = t.tib->route_tree;
  return held_timed_ns(n, [&] {
    uint64_t sum = 0;
    pt_match matches[kBulk];
    for (size_t i = 0; i < n; i += kBulk) {
      pt_lookup_bulk(tree, a[i].data(), kBulk, matches);
      for (const pt_match& m : matches) sum += answer(m);
    }
    return sum;
  });
}
double row_tree_bulk(const TableSet& t, const reference_table*, const address6* a, size_t n) {
  return tree_bulk_ns(t, a, n, [](const pt_match& m) -> uint64_t { return m.route; });
}
// The bulk lookup and what the library's bulk call must read besides: whether each found route
// has a best path, read in one pass over the batch (independent loads that overlap).
double row_tree_bulk_routes(const TableSet& t, const reference_table*, const address6* a,
                            size_t n) {
  return tree_bulk_ns(t, a, n, [](const pt_match& m) -> uint64_t {
    const auto* rte = morva_link_to<const morva_rte>(m.route);
    return rte && (rte->best_count | rte->mbest_count) ? m.length + 1 : 0;
  });
}
double row_library_no_lock(const TableSet& t, const reference_table*, const address6* a, size_t n) {
  morva_clt.no_lock = 1;
  double ns = timed_ns(n, [&] {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; i++) {
      sum += morva_get_best_route(t.table_id, a[i].data(), nullptr, nullptr) != nullptr;
    }
    return sum;
  });
  morva_clt.no_lock = 0;
  return ns;
}
double row_library_held(const TableSet& t, const reference_table*, const address6* a, size_t n) {
  return timed_ns(n, [&] {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; i += kLookupsPerHold) {
      morva_acquire_rdlock();
      for (size_t k = i; k < i + kLookupsPerHold && k < n; k++) {
        sum += morva_get_best_route(t.table_id, a[k].data(), nullptr, nullptr) != nullptr;
      }
      morva_release_rdlock();
    }
    return sum;
  });
}
double row_library_bracket(const TableSet& t, const reference_table*, const address6* a, size_t n) {
  return timed_ns(n, [&] {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; i++) {
      morva_acquire_rdlock();
      sum += morva_get_best_route(t.table_id, a[i].data(), nullptr, nullptr) != nullptr;
      morva_release_rdlock();
    }
    return sum;
  });
}
double row_library_bulk(const TableSet& t, const reference_table*, const address6* a, size_t n) {
  return timed_ns(n, [&] {
    uint64_t sum = 0;
    morva_rte* routes[kBulk];
    uint8_t lengths[kBulk];
    for (size_t i = 0; i < n; i += kBulk) {
      sum += morva_get_best_routes(t.table_id, a[i].data(), kBulk, routes, lengths);
    }
    return sum;
  });
}
// The same inside the caller's hold, as the routes it returns are used: its own bracket nests.
double row_library_bulk_held(const TableSet& t, const reference_table* ref, const address6* a,
                             size_t n) {
  return under_hold([&] { return row_library_bulk(t, ref, a, n); });
}

constexpr RowForm kRowForms[] = {
    {"rte_lpm6 single", 1, row_lpm6},
    {"rte_lpm6 bulk(64)", 1, row_ref_bulk},
    {"rte_fib6 bulk(64)", 2, row_ref_bulk},
    {"tree, most specific leaf", 0, row_tree_best},
    {"tree, all covering leaves", 0, row_tree_covering},
    {"tree, pt_lookup_bulk(64)", 0, row_tree_bulk},
    {"tree, pt_lookup_bulk(64) + route read", 0, row_tree_bulk_routes},
    {"library, no lock", 0, row_library_no_lock},
    {"library, one hold per 64", 0, row_library_held},
    {"library, one bracket each", 0, row_library_bracket},
    {"library, morva_get_best_routes(64)", 0, row_library_bulk},
    {"library, morva_get_best_routes(64) held", 0, row_library_bulk_held},
};
constexpr size_t kRowForms_count = sizeof kRowForms / sizeof kRowForms[0];
constexpr size_t kCoveringRow = 4;  // the bare tree the library wraps
constexpr size_t kFib6BulkRow = 2;
constexpr size_t kTreeBulkRow = 5;
constexpr size_t kTreeBulkRoutesRow = 6;
constexpr size_t kLibraryBulkRow = kRowForms_count - 2;

// Answers that disagree between the library (single and bulk) and the references: compared by
// the matched prefix's length, as the references know no routes.
size_t row_mismatches(const TableSet& t, const reference_table* lpm6,
                      const std::vector<address6>& addrs) {
  size_t n = std::min<size_t>(addrs.size(), 4096) / kBulk * kBulk;
  std::vector<morva_rte*> routes(n);
  std::vector<uint8_t> lengths(n);
  morva_get_best_routes(t.table_id, addrs[0].data(), static_cast<uint32_t>(n), routes.data(),
                        lengths.data());
  size_t bad = 0;
  for (size_t i = 0; i < n; i++) {
    uint8_t length = 0;
    morva_rte* rte = morva_get_best_route(t.table_id, addrs[i].data(), nullptr, &length);
    bool agree = rte == routes[i] && (!rte || length == lengths[i]);
    if (lpm6) {
      uint32_t hop = lpm6->lookup(addrs[i]);
      agree = agree && (hop != 0) == (rte != nullptr) &&
              (hop == 0 || t.prefixes[hop - 1].len == length);
    }
    bad += !agree;
  }
  return bad;
}

// Where in a pool of `pool` addresses the form at `position` of round `round` starts its
// `per_round` lookups: windows follow each other through the pool, so that a form never reads
// the addresses, and the tree lines, that the forms just before it brought into the cache (a
// pool of 64 windows spans far more lines than the last-level cache holds).
size_t window_at(size_t round, size_t position, size_t forms, size_t per_round, size_t pool) {
  const size_t windows = pool / per_round;
  return (round * forms + position) % windows * per_round;
}

// The order of the forms in a round: shuffled afresh each round, so that no form always follows
// the same one (a form that always ran after DPDK's large tables would always find its own lines
// pushed out of the cache).
std::vector<size_t> round_order(size_t round, size_t forms) {
  std::vector<size_t> order(forms);
  for (size_t k = 0; k < forms; k++) order[k] = k;
  std::mt19937 shuffle_rng(static_cast<uint32_t>(round) + 1);
  std::shuffle(order.begin(), order.end(), shuffle_rng);
  return order;
}

// Before it is timed, each form runs untimed on half a window of other addresses, half the pool
// away: that brings the upper levels of its own structure back into the cache after the forms
// before it (DPDK's tables are large enough to push them out), as they are for a reader that
// looks up addresses all the time, while the timed addresses' own lines stay cold.
size_t warm_window_at(size_t at, size_t per_round, size_t pool) {
  return (at + pool / 2) % (pool - per_round + 1);
}

// Rounds over every form on one table and one address set, in an order shuffled from
// round to round.  Result: the median nanoseconds per lookup of each form (0: not run).
std::vector<double> row_rounds(const TableSet& t, const reference_table* lpm6,
                               const reference_table* fib6, const std::vector<address6>& addrs) {
  constexpr int kRounds = 7;
  constexpr size_t kPerRound = 1 << 15;
  std::vector<std::vector<double>> times(kRowForms_count);
  for (int round = 0; round < kRounds; round++) {
    const std::vector<size_t> order = round_order(static_cast<size_t>(round), kRowForms_count);
    for (size_t k = 0; k < kRowForms_count; k++) {
      const address6* a =
          &addrs[window_at(static_cast<size_t>(round), k, kRowForms_count, kPerRound, addrs.size())];
      const RowForm& form = kRowForms[order[k]];
      const reference_table* ref = form.reference == 1 ? lpm6 : form.reference == 2 ? fib6 : nullptr;
      if (form.reference != 0 && ref == nullptr) continue;
      const size_t at = static_cast<size_t>(a - addrs.data());
      (void)form.run(t, ref, &addrs[warm_window_at(at, kPerRound, addrs.size())], kPerRound / 2);
      times[static_cast<size_t>(&form - kRowForms)].push_back(form.run(t, ref, a, kPerRound));
    }
  }
  std::vector<double> medians(kRowForms_count, 0.0);
  for (size_t k = 0; k < kRowForms_count; k++) {
    if (!times[k].empty()) medians[k] = median(times[k]);
  }
  return medians;
}

// The table's lines for one address set.
std::string format_rows(const char* what, const std::vector<double>& ns) {
  const double lpm6 = ns[0], tree = ns[kCoveringRow];
  char line[160];
  snprintf(line, sizeof line, "  %s addresses\n  %-40s %9s %9s %9s\n", what, "form", "M/s",
           "x lpm6", "x tree");
  std::string out = line;
  for (size_t k = 0; k < kRowForms_count; k++) {
    if (ns[k] <= 0) continue;
    int at = snprintf(line, sizeof line, "  %-40s %9.2f", kRowForms[k].name, 1e3 / ns[k]);
    at += lpm6 > 0 ? snprintf(line + at, sizeof line - at, " %9.2f", lpm6 / ns[k])
                   : snprintf(line + at, sizeof line - at, " %9s", "-");
    if (tree > 0 && k >= kCoveringRow) snprintf(line + at, sizeof line - at, " %9.2f", tree / ns[k]);
    out += line;
    out += "\n";
  }
  const double bulk = ns[kLibraryBulkRow];
  if (bulk > 0 && ns[kTreeBulkRow] > 0 && ns[kTreeBulkRoutesRow] > 0) {
    snprintf(line, sizeof line,
             "  morva_get_best_routes: %.2fx pt_lookup_bulk's rate, %.2fx with the route read",
             ns[kTreeBulkRow] / bulk, ns[kTreeBulkRoutesRow] / bulk);
    out += line;
    if (ns[kFib6BulkRow] > 0) {
      snprintf(line, sizeof line, ", %.2fx rte_fib6 bulk's (goal: 2x)", ns[kFib6BulkRow] / bulk);
      out += line;
    }
    out += "\n";
  }
  return out;
}

// The page size each reference structure was built on, for the table's header.
std::string reference_pages(const reference_table* lpm6, const reference_table* fib6) {
  std::string out;
  for (const auto& [name, ref] : {std::pair{"rte_lpm6", lpm6}, std::pair{"rte_fib6", fib6}}) {
    if (ref == nullptr) continue;
    char line[120];
    snprintf(line, sizeof line, "%s%s %.1f MiB on %zu KiB pages", out.empty() ? "  " : ", ",
             name, static_cast<double>(ref->bytes()) / (1 << 20), ref->page_size() >> 10);
    out += line;
  }
  return out.empty() ? out : out + "\n";
}

std::string g_rows;  // printed with the summary

// The comparison table of the whole read path, per table size, hit and miss.  The reference
// structures are built for one table at a time and dropped after it.
void BM_TableRows(benchmark::State& state) {
  Rib& r = rib();
  const char* dir = getenv("MORVA_SHMDIR");
  char where[160];
  snprintf(where, sizeof where, "\nsegments in %s: %.1f MiB of them on huge pages\n",
           dir ? dir : "the default directory", morva::bench::file_huge_page_bytes() / (1 << 20));
  g_rows += where;
  for (auto _ : state) {
    for (const TableSet& t : r.sets) {
      auto lpm6 = morva::bench::reference_lpm6(t.prefixes);
      auto fib6 = morva::bench::reference_fib6(t.prefixes);
      size_t bad = row_mismatches(t, lpm6.get(), t.hits) + row_mismatches(t, lpm6.get(), t.misses);
      std::vector<double> hit = row_rounds(t, lpm6.get(), fib6.get(), t.hits);
      std::vector<double> miss = row_rounds(t, lpm6.get(), fib6.get(), t.misses);
      char title[160];
      snprintf(title, sizeof title, "\n%zu prefixes (table %u): %zu mismatches; rates in shuffled rounds, medians of 7\n",
               t.prefixes.size(), t.table_id, bad);
      g_rows += title;
      g_rows += reference_pages(lpm6.get(), fib6.get());
      g_rows += format_rows("hit", hit);
      g_rows += format_rows("miss", miss);
    }
  }
  g_rows += morva::bench::reference_memory_note() + "\n";
}

// ---- per-call rows: each lookup call as its callers use it, beside the tree operation ------
//
// Every call is timed as a caller pays it, one bracket per call (the IPv4 RIB's lock and then
// the reader lock for the flow calls whose callers take them), and beside it the bare tree
// operation it wraps followed by what the call must read of the route and its paths, under one
// hold taken outside the timed loop.  The goal is a library time at most 1.15 times the tree's.

using morva::bench::prefix6;

// What a form looks up: addresses for the longest-match and path calls, prefixes for the exact.
struct CallProbes {
  const address6* addrs;
  const prefix6* prefixes;
};

using CallRun = double (*)(const TableSet&, const CallProbes&, size_t);

struct CallForm {
  const char* name;
  int reference;  // 0 none, 1 rte_lpm6 longest match, 2 rte_lpm6 exact
  CallRun library;
  CallRun bare;
};

constexpr uint8_t kFlowSource[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t kGroup[16] = {0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint32_t kPrefixQueryLength = 64;  // the for-prefix call asks for a /64's route

bool bare_usable(const morva_rte* rte) { return (rte->best_count | rte->mbest_count) != 0; }
bool bare_unicast(const morva_rte* rte) { return rte->best_count != 0; }

bool bare_best_flag(const morva_rte* rte, uint16_t flag) {
  const auto* nh = morva_link_to<const morva_nh>(rte->paths);
  for (unsigned n = rte->best_count; n > 0 && nh; --n) {
    if (nh->flags & flag) return true;
    nh = morva_link_to<const morva_nh>(nh->next);
  }
  return false;
}
bool bare_direct(const morva_rte* rte) { return bare_best_flag(rte, MORVA_NH_FLAG_DIRECT); }

// The tree's part of a longest match: the most specific covering leaf, and when its route does
// not qualify, the covering leaves from the most specific down.  *leaf and *length: the match.
template <class Qualifies>
const morva_rte* bare_match(morva_link tree, const uint8_t* addr, uint32_t length,
                            Qualifies qualifies, const pt_leaf** leaf, uint32_t* match_length) {
  pt_match m;
  *leaf = nullptr;
  *match_length = 0;
  if (!pt_lookup_match(tree, addr, length, &m)) return nullptr;
  const auto* first = morva_link_to<const morva_rte>(m.route);
  if (first && qualifies(first)) {
    *leaf = m.leaf;
    *match_length = m.length;
    return first;
  }
  pt_leaf* leaves[PT_MAX_COVERING];
  uint32_t count = 0;
  pt_lookup_return_leafs(tree, addr, length, leaves, &count);
  for (uint32_t k = count; k-- > 0;) {
    const auto* rte = morva_link_to<const morva_rte>(morva_leaf_route(leaves[k]));
    if (rte && qualifies(rte)) {
      *leaf = leaves[k];
      *match_length = morva_leaf_len(leaves[k]);
      return rte;
    }
  }
  return nullptr;
}

// The first path of the list a selection expands, and what resolving it reads.
const morva_nh* bare_first_best(const morva_rte* rte, bool multicast) {
  if (multicast && rte->mbest_count != 0) return morva_link_to<const morva_nh>(rte->mpaths);
  return rte->best_count != 0 ? morva_link_to<const morva_nh>(rte->paths) : nullptr;
}

// A longest match whose caller learns the prefix: its bytes located, or copied out.
template <class Qualifies>
uint32_t bare_keyed(morva_link tree, const uint8_t* addr, uint32_t length, Qualifies qualifies,
                    bool copy_prefix) {
  const pt_leaf* leaf;
  uint32_t match_length;
  if (!bare_match(tree, addr, length, qualifies, &leaf, &match_length)) return 0;
  const uint8_t* key = nullptr;
  (void)pt_get_key(leaf, &key, nullptr);
  uint8_t prefix[16];
  if (copy_prefix) {
    memcpy(prefix, key, sizeof prefix);
    key = prefix;
  }
  return 1u + match_length + key[15];
}

// The flow calls' start: the best unicast route of the address and the first of its best paths.
struct bare_flow {
  const morva_rte* rte = nullptr;
  const morva_nh* nh = nullptr;  // null when there is no route or no best path
  const pt_leaf* leaf = nullptr;
  uint32_t length = 0;
};
bare_flow bare_unicast_path(morva_link tree, const uint8_t* addr) {
  bare_flow f;
  f.rte = bare_match(tree, addr, 128, bare_unicast, &f.leaf, &f.length);
  if (f.rte) f.nh = bare_first_best(f.rte, false);
  return f;
}

// For the calls that take their locks themselves, and those whose locks the caller takes in `each`.
template <class Each>
double each_call(size_t n, Each each) {
  return timed_ns(n, [&] {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; i++) sum += each(i);
    return sum;
  });
}

// One bracket per call, as a caller takes it.
template <class Each>
double each_with_bracket(size_t n, Each each) {
  return each_call(n, [&](size_t i) {
    morva_acquire_rdlock();
    const auto answer = each(i);
    morva_release_rdlock();
    return answer;
  });
}

// The bare forms: one hold around the timed loop.
template <class Each>
double each_held(size_t n, Each each) {
  return under_hold([&] { return each_call(n, each); });
}

// morva_get_best_route
double lib_best_route(const TableSet& t, const CallProbes& p, size_t n) {
  return each_with_bracket(n, [&](size_t i) {
    uint8_t length = 0;
    return (morva_get_best_route(t.table_id, p.addrs[i].data(), nullptr, &length) != nullptr) +
           length;
  });
}
double tree_best_route(const TableSet& t, const CallProbes& p, size_t n) {
  const morva_link tree = t.tib->route_tree;
  return each_held(n, [&](size_t i) {
    const pt_leaf* leaf;
    uint32_t length;
    return (bare_match(tree, p.addrs[i].data(), 128, bare_usable, &leaf, &length) != nullptr) +
           length;
  });
}

// morva_get_best_route_for_prefix, with the prefix copied out
double lib_for_prefix(const TableSet& t, const CallProbes& p, size_t n) {
  return each_with_bracket(n, [&](size_t i) {
    uint8_t prefix[16];
    uint8_t length = 0;
    if (!morva_get_best_route_for_prefix(t.table_id, p.addrs[i].data(), kPrefixQueryLength,
                                         prefix, &length)) {
      return 0u;
    }
    return 1u + length + prefix[15];
  });
}
double tree_for_prefix(const TableSet& t, const CallProbes& p, size_t n) {
  const morva_link tree = t.tib->route_tree;
  return each_held(n, [&](size_t i) {
    return bare_keyed(tree, p.addrs[i].data(), kPrefixQueryLength, bare_usable, true);
  });
}

// morva_get_best_unicast_route, on the table its caller looks up under the same bracket
double lib_unicast(const TableSet& t, const CallProbes& p, size_t n) {
  return each_with_bracket(n, [&](size_t i) {
    const uint8_t* key = nullptr;
    uint8_t length = 0;
    const morva_tib* tib = morva_get_tib_by_tid(t.table_id);
    if (!morva_get_best_unicast_route(tib, p.addrs[i].data(), 128, &key, &length)) return 0u;
    return 1u + length + key[15];
  });
}
double tree_unicast(const TableSet& t, const CallProbes& p, size_t n) {
  const morva_link tree = t.tib->route_tree;
  return each_held(n, [&](size_t i) {
    return bare_keyed(tree, p.addrs[i].data(), 128, bare_unicast, false);
  });
}

// morva_get_best_direct_route
double lib_direct(const TableSet& t, const CallProbes& p, size_t n) {
  return each_with_bracket(
      n, [&](size_t i) { return morva_get_best_direct_route(t.table_id, p.addrs[i].data()) != nullptr; });
}
double tree_direct(const TableSet& t, const CallProbes& p, size_t n) {
  const morva_link tree = t.tib->route_tree;
  return each_held(n, [&](size_t i) {
    const pt_leaf* leaf;
    uint32_t length;
    return bare_match(tree, p.addrs[i].data(), 128, bare_direct, &leaf, &length) != nullptr;
  });
}

// morva_get_route, exact
double lib_exact(const TableSet& t, const CallProbes& p, size_t n) {
  return each_with_bracket(n, [&](size_t i) {
    return morva_get_route(t.table_id, p.prefixes[i].addr.data(), p.prefixes[i].len) != nullptr;
  });
}
double tree_exact(const TableSet& t, const CallProbes& p, size_t n) {
  const morva_link tree = t.tib->route_tree;
  return each_held(n, [&](size_t i) {
    const pt_leaf* leaf = pt_lookup(tree, p.prefixes[i].addr.data(), p.prefixes[i].len, 1);
    return leaf && morva_leaf_route(leaf) != 0;
  });
}

// morva_get_loadshare_nh: its callers hold the IPv4 RIB's lock and then the reader lock.
double lib_loadshare(const TableSet& t, const CallProbes& p, size_t n) {
  return each_call(n, [&](size_t i) -> uint64_t {
    morva_rte* route = nullptr;
    const uint8_t* match = nullptr;
    uint8_t match_len = 0;
    morva_nh* nh = nullptr;
    morva_resolution* via = nullptr;
    (void)tarn_acquire_rdlock();
    morva_acquire_rdlock();
    uint64_t sum = morva_get_loadshare_nh(t.table_id, p.addrs[i].data(), kFlowSource, 1, 2, &route,
                                          &match, &match_len, &nh, &via, 0);
    sum += reinterpret_cast<uintptr_t>(nh) + match_len;
    morva_release_rdlock();
    (void)tarn_release_rdlock();
    return sum;
  });
}
double tree_loadshare(const TableSet& t, const CallProbes& p, size_t n) {
  const morva_link tree = t.tib->route_tree;
  return each_held(n, [&](size_t i) -> uint64_t {
    const bare_flow f = bare_unicast_path(tree, p.addrs[i].data());
    if (!f.nh || !f.nh->nh_info) return 0;
    const uint8_t* key = nullptr;
    (void)pt_get_key(f.leaf, &key, nullptr);
    return 1 + f.length + reinterpret_cast<uintptr_t>(key) + f.nh->rnh +
           static_cast<uint32_t>(f.nh->nh_table_id) + f.nh->next;
  });
}

// morva_get_path: takes both locks itself
double lib_path(const TableSet& t, const CallProbes& p, size_t n) {
  return each_call(n, [&](size_t i) -> uint64_t {
    uint8_t gateway[16];
    uint32_t iod = 0, local = 0, attached = 0, is_default = 0;
    if (!morva_get_path(t.table_id, p.addrs[i].data(), kFlowSource, 1, 2, gateway, &iod, &local,
                        &attached, &is_default, 0)) {
      return 0;
    }
    return 1 + iod + gateway[15] + local + attached + is_default;
  });
}
double tree_path(const TableSet& t, const CallProbes& p, size_t n) {
  const morva_link tree = t.tib->route_tree;
  return each_held(n, [&](size_t i) -> uint64_t {
    const bare_flow f = bare_unicast_path(tree, p.addrs[i].data());
    const auto* info = f.nh ? morva_link_to<const morva_nh_info>(f.nh->nh_info) : nullptr;
    if (!info) return 0;
    const bool attached = bare_best_flag(f.rte, MORVA_NH_FLAG_ATTACHED);
    const bool local = bare_best_flag(f.rte, MORVA_NH_FLAG_LOCAL);
    uint8_t gateway[16];
    memcpy(gateway, attached ? p.addrs[i].data() : info->u.gateway, sizeof gateway);
    return 1 + info->iod + gateway[15] + local + attached + (f.length == 0);
  });
}

// morva_get_mpath: takes both locks itself
double lib_mpath(const TableSet& t, const CallProbes& p, size_t n) {
  return each_call(n, [&](size_t i) -> uint64_t {
    uint8_t gateway[16];
    uint32_t iod = 0, rpf = 0, distance = 0, metric = 0;
    uint8_t type = 0;
    if (!morva_get_mpath(t.table_id, p.addrs[i].data(), kGroup, gateway, &iod, &rpf, &distance,
                         &metric, &type, 0, 0)) {
      return 0;
    }
    return 1 + iod + gateway[15] + rpf + distance + metric + type;
  });
}
double tree_mpath(const TableSet& t, const CallProbes& p, size_t n) {
  const morva_link tree = t.tib->route_tree;
  return each_held(n, [&](size_t i) -> uint64_t {
    const pt_leaf* leaf;
    uint32_t length;
    const uint8_t* addr = p.addrs[i].data();
    const morva_rte* rte = bare_match(tree, addr, 128, bare_usable, &leaf, &length);
    if (!rte) return 0;
    uint8_t match[16];
    const uint8_t* key = nullptr;
    (void)pt_get_key(leaf, &key, nullptr);
    memcpy(match, key, sizeof match);
    if (bare_best_flag(rte, MORVA_NH_FLAG_ATTACHED) && !bare_direct(rte)) {
      rte = bare_match(tree, addr, 128, bare_direct, &leaf, &length);
      if (!rte) return 0;
    }
    const morva_nh* nh = bare_first_best(rte, true);
    if (!nh) return 0;
    const auto* info = morva_link_to<const morva_nh_info>(nh->nh_info);
    if (!info) return 0;
    uint8_t gateway[16];
    memcpy(gateway, bare_best_flag(rte, MORVA_NH_FLAG_ATTACHED) ? addr : info->u.gateway,
           sizeof gateway);
    return 1 + info->iod + gateway[15] + match[15] + nh->rpf_attr + nh->distance + nh->metric +
           nh->route_type;
  });
}

constexpr CallForm kCallForms[] = {
    {"morva_get_best_route", 1, lib_best_route, tree_best_route},
    {"morva_get_best_route_for_prefix /64", 0, lib_for_prefix, tree_for_prefix},
    {"morva_get_best_unicast_route", 1, lib_unicast, tree_unicast},
    {"morva_get_best_direct_route", 1, lib_direct, tree_direct},
    {"morva_get_route (exact)", 2, lib_exact, tree_exact},
    {"morva_get_loadshare_nh", 0, lib_loadshare, tree_loadshare},
    {"morva_get_path", 0, lib_path, tree_path},
    {"morva_get_mpath", 0, lib_mpath, tree_mpath},
};
constexpr size_t kCallForms_count = sizeof kCallForms / sizeof kCallForms[0];

// Library and tree answers that disagree on the route found, for the calls that return one:
// a bare form that did less than the call would make its ratio meaningless.
size_t call_disagreements(const TableSet& t, const CallProbes& p, size_t n) {
  size_t bad = 0;
  morva_acquire_rdlock();
  const morva_link tree = t.tib->route_tree;
  const morva_tib* tib = morva_get_tib_by_tid(t.table_id);
  for (size_t i = 0; i < n; i++) {
    const uint8_t* addr = p.addrs[i].data();
    const pt_leaf* leaf;
    uint32_t length;
    const uint8_t* key;
    uint8_t got_length;
    bad += morva_get_best_route(t.table_id, addr, nullptr, nullptr) !=
           bare_match(tree, addr, 128, bare_usable, &leaf, &length);
    bad += morva_get_best_unicast_route(tib, addr, 128, &key, &got_length) !=
           bare_match(tree, addr, 128, bare_unicast, &leaf, &length);
    bad += morva_get_best_direct_route(t.table_id, addr) !=
           bare_match(tree, addr, 128, bare_direct, &leaf, &length);
    const pt_leaf* exact = pt_lookup(tree, p.prefixes[i].addr.data(), p.prefixes[i].len, 1);
    bad += morva_get_route(t.table_id, p.prefixes[i].addr.data(), p.prefixes[i].len) !=
           (exact ? morva_link_to<morva_rte>(morva_leaf_route(exact)) : nullptr);
  }
  morva_release_rdlock();
  return bad;
}

// Medians, in nanoseconds per call, of the library and tree forms of every call and of the
// reference's longest-match and exact lookups, all timed in rounds of shuffled order.
struct CallTimes {
  double library[kCallForms_count] = {};
  double tree[kCallForms_count] = {};
  double lpm6 = 0, lpm6_exact = 0;
};

CallTimes call_rounds(const TableSet& t, const reference_table* lpm6,
                      const std::vector<address6>& addrs, const std::vector<prefix6>& prefixes) {
  constexpr int kRounds = 7;
  constexpr size_t kPerRound = 1 << 14;
  const size_t forms = 2 * kCallForms_count + 2;
  std::vector<std::vector<double>> times(forms);
  for (int round = 0; round < kRounds; round++) {
    const std::vector<size_t> order = round_order(static_cast<size_t>(round), forms);
    for (size_t k = 0; k < forms; k++) {
      const size_t at = window_at(static_cast<size_t>(round), k, forms, kPerRound, addrs.size());
      const size_t warm_at = warm_window_at(at, kPerRound, addrs.size());
      const size_t form = order[k];
      auto run = [&](size_t from, size_t n) {
        const CallProbes p{&addrs[from], &prefixes[from]};
        if (form < 2 * kCallForms_count) {
          const CallForm& call = kCallForms[form / 2];
          return (form % 2 == 0 ? call.library : call.bare)(t, p, n);
        }
        if (lpm6 == nullptr) return 0.0;
        return form == 2 * kCallForms_count
                   ? timed_ns(n, [&] { return lpm6->lookup_each(p.addrs, n); })
                   : timed_ns(n, [&] { return lpm6->exact_each(p.prefixes, n); });
      };
      (void)run(warm_at, kPerRound / 2);
      const double ns = run(at, kPerRound);
      if (ns > 0) times[form].push_back(ns);
    }
  }
  auto med = [&](size_t form) { return times[form].empty() ? 0.0 : median(times[form]); };
  CallTimes out;
  for (size_t k = 0; k < kCallForms_count; k++) {
    out.library[k] = med(2 * k);
    out.tree[k] = med(2 * k + 1);
  }
  out.lpm6 = med(2 * kCallForms_count);
  out.lpm6_exact = med(2 * kCallForms_count + 1);
  return out;
}

std::string format_call_rows(const char* what, const CallTimes& c) {
  char line[200];
  snprintf(line, sizeof line, "  %s addresses\n  %-38s %11s %9s %12s %9s\n", what, "call",
           "library M/s", "tree M/s", "library/tree", "x lpm6");
  std::string out = line;
  for (size_t k = 0; k < kCallForms_count; k++) {
    const double lib = c.library[k], tree = c.tree[k];
    const double ref = kCallForms[k].reference == 1 ? c.lpm6
                       : kCallForms[k].reference == 2 ? c.lpm6_exact
                                                      : 0.0;
    int n = snprintf(line, sizeof line, "  %-38s %11.2f %9.2f %12.2f", kCallForms[k].name,
                     1e3 / lib, 1e3 / tree, lib / tree);
    if (ref > 0) {
      snprintf(line + n, sizeof line - n, " %9.2f", ref / lib);
    } else {
      snprintf(line + n, sizeof line - n, " %9s", "-");
    }
    out += line;
    out += "\n";
  }
  return out;
}

std::string g_call_rows;  // printed with the summary

void BM_CallRows(benchmark::State& state) {
  Rib& r = rib();
  for (auto _ : state) {
    for (const TableSet& t : r.sets) {
      auto lpm6 = morva::bench::reference_lpm6(t.prefixes);
      const size_t checked = 4096;
      const size_t bad = call_disagreements(t, {t.hits.data(), t.exact_hits.data()}, checked) +
                         call_disagreements(t, {t.misses.data(), t.exact_misses.data()}, checked);
      const CallTimes hit = call_rounds(t, lpm6.get(), t.hits, t.exact_hits);
      const CallTimes miss = call_rounds(t, lpm6.get(), t.misses, t.exact_misses);
      char title[200];
      snprintf(title, sizeof title,
               "\n%zu prefixes (table %u): %zu disagreements between library and tree; "
               "medians of 7 shuffled rounds\n",
               t.prefixes.size(), t.table_id, bad);
      g_call_rows += title;
      g_call_rows += reference_pages(lpm6.get(), nullptr);
      g_call_rows += format_call_rows("hit", hit);
      g_call_rows += format_call_rows("miss", miss);
    }
  }
}

int count_route(morva_rte* rte, const uint8_t*, uint8_t, void* arg) {
  *static_cast<uint64_t*>(arg) += rte != nullptr;
  return 0;
}

void BM_EachRouteWalk(benchmark::State& state) {
  rib();
  morva_pib* client = morva_get_pib("bench");
  uint64_t routes = 0;
  for (auto _ : state) {
    routes = 0;
    morva_get_each_route(client, morva::store::kDefaultTableId, 0, count_route, &routes);
  }
  state.counters["routes"] = static_cast<double>(routes);
  state.counters["routes/s"] = benchmark::Counter(static_cast<double>(routes) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
}

void BM_RouteNumber(benchmark::State& state) {
  rib();
  uint32_t n = 0;
  for (auto _ : state) n = morva_get_route_number(morva::store::kDefaultTableId);
  state.counters["routes"] = n;
  state.counters["routes/s"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}

// The machine is shared: the summary compares medians of several runs, not single runs.
BENCHMARK(BM_BareTreeLookup)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LibraryBestRoute)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LibraryBestRouteNoLock)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LibraryBestRouteHeld)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BareTreeLookupOneAtATime)
    ->Threads(1)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LibraryBestRouteOneAtATime)
    ->Threads(1)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_InterleavedRatios)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TableRows)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CallRows)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EachRouteWalk)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RouteNumber)->Unit(benchmark::kMillisecond)->Iterations(3);

// Collects lookups per second per run so the summary can compare them.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_name.function_name == "BM_InterleavedRatios") {
        for (const auto& [name, counter] : run.counters) interleaved_ns_[name] = counter.value;
      }
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      auto it = run.counters.find("lookups/s");
      if (it == run.counters.end()) continue;
      rates_[run.benchmark_name()] = it->second.value;
      cpu_ns_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (!g_rows.empty()) printf("\nthe read path side by side, 1 thread%s", g_rows.c_str());
    if (!g_call_rows.empty()) {
      printf("\neach call with one bracket per call, as callers use it, beside the tree operation "
             "it wraps and what it reads, 1 thread (goal: library/tree at most 1.15)%s",
             g_call_rows.c_str());
    }
    print_interleaved();
    double bare1 = find("BM_BareTreeLookup", 1), bare4 = find("BM_BareTreeLookup", 4);
    double lib1 = find("BM_LibraryBestRoute", 1), lib4 = find("BM_LibraryBestRoute", 4);
    if (bare1 > 0 && lib1 > 0) {
      printf("\nseparate runs (the machine's load drifts from one to the next)\n");
      printf("bare tree lookup:        %12.0f lookups/s (1 thread)\n", bare1);
      printf("library, with bracket:   %12.0f lookups/s (1 thread), %+.1f%% over tree\n", lib1,
             (bare1 / lib1 - 1.0) * 100.0);
    }
    if (lib1 > 0 && lib4 > 0) {
      printf("library, 4 threads:      %12.0f lookups/s, %.2fx one thread (goal: 3.5x)\n", lib4,
             lib4 / lib1);
    }
    double free1 = find("BM_LibraryBestRouteNoLock", 1);
    double free4 = find("BM_LibraryBestRouteNoLock", 4);
    if (free1 > 0 && free4 > 0) {
      printf("library with no_lock:    %12.0f lookups/s (1 thread), %.2fx with 4 threads\n", free1,
             free4 / free1);
    }
    double held1 = find("BM_LibraryBestRouteHeld", 1), held4 = find("BM_LibraryBestRouteHeld", 4);
    if (bare1 > 0 && held1 > 0) {
      printf("library, one hold per %llu: %9.0f lookups/s, %+.1f%% over tree",
             static_cast<unsigned long long>(kLookupsPerHold), held1,
             (bare1 / held1 - 1.0) * 100.0);
      if (held4 > 0) printf(", %.2fx with 4 threads", held4 / held1);
      printf("\n");
    }
    double bare_one = find("BM_BareTreeLookupOneAtATime", 1);
    double lib_one = find("BM_LibraryBestRouteOneAtATime", 1);
    if (bare_one > 0 && lib_one > 0) {
      printf("one lookup at a time:    tree %.0f ns, library with bracket %.0f ns: %+.1f%%\n",
             1e9 / bare_one, 1e9 / lib_one, (bare_one / lib_one - 1.0) * 100.0);
    }
    if (bare1 > 0 && bare4 > 0) {
      printf("bare tree, 4 threads:    %12.0f lookups/s, %.2fx one thread\n", bare4, bare4 / bare1);
    }
    // On a loaded machine the wall-clock scaling shows the scheduler as much as the code.  A
    // shared hot spot shows as processor time per lookup growing with the threads, so this
    // figure (4 x one thread's time / four threads' time per lookup) is the lock's own scaling.
    double lib_cpu1 = find(cpu_ns_, "BM_LibraryBestRoute", 1);
    double lib_cpu4 = find(cpu_ns_, "BM_LibraryBestRoute", 4);
    double bare_cpu1 = find(cpu_ns_, "BM_BareTreeLookup", 1);
    double bare_cpu4 = find(cpu_ns_, "BM_BareTreeLookup", 4);
    if (lib_cpu1 > 0 && lib_cpu4 > 0 && bare_cpu1 > 0 && bare_cpu4 > 0) {
      printf(
          "processor time per lookup: library %.0f ns (1 thread), %.0f ns (4 threads): "
          "%.2fx\n",
          lib_cpu1, lib_cpu4, 4.0 * lib_cpu1 / lib_cpu4);
      printf(
          "                           bare tree %.0f ns (1 thread), %.0f ns (4 threads): "
          "%.2fx\n",
          bare_cpu1, bare_cpu4, 4.0 * bare_cpu1 / bare_cpu4);
    }
  }

 private:
  double find(const std::string& name, int threads) const { return find(rates_, name, threads); }
  static double find(const std::map<std::string, double>& figures, const std::string& name,
                     int threads) {
    for (const auto& [key, value] : figures) {
      if (key.rfind(name + "/", 0) == 0 &&
          key.find("threads:" + std::to_string(threads)) != std::string::npos) {
        return value;
      }
    }
    return 0;
  }
  // The goal figures, from the interleaved rounds.
  void print_interleaved() const {
    auto ns = [this](const char* form) {
      auto it = interleaved_ns_.find(std::string(form) + " ns");
      return it == interleaved_ns_.end() ? 0.0 : it->second;
    };
    const double bare = ns("bare"), library = ns("library");
    const double unlocked = ns("library without lock");
    const double bare_one = ns("bare one at a time"), library_one = ns("library one at a time");
    if (bare <= 0 || library <= 0 || unlocked <= 0 || bare_one <= 0 || library_one <= 0) return;
    printf("\ninterleaved rounds, 1 thread, medians (goal: library at most +25%% over the tree)\n");
    printf("  back to back:         tree %4.0f ns, library with bracket %4.0f ns: %+6.1f%%\n", bare,
           library, (library / bare - 1.0) * 100.0);
    printf("  one lookup at a time: tree %4.0f ns, library with bracket %4.0f ns: %+6.1f%%\n",
           bare_one, library_one, (library_one / bare_one - 1.0) * 100.0);
    printf("  back to back, library with no_lock (no lock operation):    %+6.1f%%\n",
           (unlocked / bare - 1.0) * 100.0);
    for (const char* filler : kFillers) {
      if (ns(filler) > 0) {
        printf("  back to back, tree with %-14s after each lookup: %+6.1f%%\n", filler + 5,
               (ns(filler) / bare - 1.0) * 100.0);
      }
    }
  }

  std::map<std::string, double> interleaved_ns_;
  std::map<std::string, double> rates_;
  std::map<std::string, double> cpu_ns_;  // processor time per lookup, per thread
};

}  // namespace

int main(int argc, char** argv) {
  morva::bench::reference_take_flags(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  morva_api_close();
  morva::bench::reference_stop();
  return 0;
}
