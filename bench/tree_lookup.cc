// Route-tree lookups side by side with DPDK's rte_lpm6 and rte_fib6 on the same prefixes and
// addresses, on tables of 200,000 and 1,000,000 prefixes from two generators (internet-like and
// allocation-like, see support/prefix_table.h) and on a prefix file when one is given:
//
//   bench_tree_lookup [--prefix_file=PATH] [--huge_dir=DIR] [--ref_huge] [--table_weight=N]
//                     [--table_bytes=N] [--benchmark_filter=...]
//
// Each table's tree is also built a second time with direct tables under its dense index nodes
// (pt_set_direct_tables with PT_TABLE_MIN_WEIGHT and PT_TABLE_BYTES_PER_LEAF, or the weight and
// bytes per leaf given), and its longest-match forms run beside the plain tree's, the rows
// marked "tables" with their ratio to the same form on the plain tree.
//
// With --huge_dir, each table's tree is built a second time in a file in DIR (a tmpfs mounted
// huge=always, as for the RIB's segment directory) and the tree forms run on both, the rows of
// the second marked "huge" with their ratio to the same form on 4 KiB pages.  rte_lpm6 and
// rte_fib6 run in DPDK's own memory, on 4 KiB pages unless --ref_huge gives them 2 MiB pages:
//
//   unshare -m sh -c 'mount -t tmpfs -o size=4g,huge=always none /mnt &&
//                     taskset -c 3 bench_tree_lookup --huge_dir=/mnt --ref_huge'
//
// Each table is looked up with addresses that hit a random prefix and with addresses that no
// prefix covers.  The forms:
//   lpm6            rte_lpm6_lookup, one address at a time
//   lpm6_bulk64     rte_lpm6_lookup_bulk_func, 64 addresses a call
//   fib6_bulk64     rte_fib6_lookup_bulk (its trie; AVX-512 where the processor has it), 64 a call
//   tree_best       pt_lookup_match: the most specific leaf, and its route link
//   tree_covering   pt_lookup_return_leafs and the most specific leaf's route link, as the
//                   library's longest-match scan reads them
//   tree_bulk64     pt_lookup_bulk, 64 addresses a call, and each leaf's route link
// The summary at the end prints the rates (medians of interleaved rounds), the ratios to rte_lpm6's single
// lookup, the cache lines a lookup reads in the tree (counted by pt_lookup_lines over the same
// addresses) and the memory of each structure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/tree/patricia.h"
#include "platform/tree/tree_arena.h"
#include "support/huge_pages.h"
#include "support/prefix_table.h"
#include "support/reference_lpm.h"

namespace {

using morva::bench::address6;
using morva::bench::prefix6;

constexpr size_t kAddresses = 1 << 19;  // per address set; a power of two, for the index mask
constexpr size_t kChunk = 4096;         // addresses per timed iteration
constexpr uint32_t kBulk = 64;
constexpr size_t kCrossChecks = 20000;

struct table_spec {
  std::string kind;  // "internet", "allocation" or "file"
  size_t size;       // prefixes asked for (the file's own count for a file)
  std::string name() const { return kind + "/" + std::to_string(size); }
};

struct tree_side {
  morva::tree_arena arena;
  tree_alloc alloc{};
  morva_link root = 0;
  ~tree_side() {
    if (root) pt_destroy(&alloc, root);
    morva::tree_arena_close(&arena);
  }
};

// Everything measured on one table.  One table is held at a time, so that the 1M tables have
// the memory to themselves.
struct table_state {
  std::string name;
  std::vector<prefix6> table;
  std::vector<address6> hits;
  std::vector<address6> misses;
  std::unique_ptr<tree_side> tree;
  std::unique_ptr<tree_side> huge_tree;  // the same tree in a file of --huge_dir, or null
  std::unique_ptr<tree_side> table_tree;  // the same tree with direct tables
  std::unique_ptr<morva::bench::reference_table> lpm6;
  std::unique_ptr<morva::bench::reference_table> fib6;
};

// What the summary prints beside the rates, by table name.
struct table_facts {
  double tree_bytes = 0;
  double table_tree_bytes = 0;
  double build_seconds[2] = {};  // the plain tree's inserts, the tabled tree's
  uint32_t tables = 0;
  double lpm6_bytes = 0;
  double fib6_bytes = 0;
  size_t prefixes = 0;
  size_t misses = 0;
  double lines[2][3] = {};  // [hit, miss][best, covering, best with tables]
  size_t mismatches = 0;
  double huge_backed = -1;  // bytes of the huge tree's arena on huge pages; -1 without one
  std::map<std::string, double> rounds;  // M lookups/s by "hit/form", "miss/form"
};

std::string g_prefix_file;
std::string g_huge_dir;
std::string g_table_weight = std::to_string(PT_TABLE_MIN_WEIGHT);
std::string g_table_bytes = std::to_string(PT_TABLE_BYTES_PER_LEAF);
std::unique_ptr<table_state> g_state;
std::map<std::string, table_facts> g_facts;
std::vector<std::string> g_order;  // table names in the order they were registered

std::unique_ptr<tree_side> morva_build_tree(const std::vector<prefix6>& table,
                                            const char* file_dir, bool tables = false) {
  auto t = std::make_unique<tree_side>();
  // 384 MiB hold a tree of ~2.5M prefixes (~1.5M with its tables), and three of them (plain,
  // with tables, in --huge_dir) fit the arena's windows.
  if (!morva::tree_arena_open(&t->arena, 384ull << 20, 0x10000000, file_dir)) {
    std::fprintf(stderr, "tree arena%s%s: %s\n", file_dir ? " in " : "", file_dir ? file_dir : "",
                 std::strerror(errno));
    return nullptr;
  }
  t->alloc = morva::tree_arena_allocator(&t->arena);
  t->root = pt_create(&t->alloc);
  // The plain tree has none, whatever the tree's own setting is.
  pt_set_direct_tables(&t->alloc, t->root,
                       tables ? static_cast<uint32_t>(std::stoul(g_table_weight)) : 0,
                       static_cast<uint32_t>(std::stoul(g_table_bytes)));
  for (size_t i = 0; i < table.size(); i++) {
    const prefix6& p = table[i];
    if (pt_insert(&t->alloc, t->root, p.addr.data(), p.len, static_cast<morva_link>(i + 1),
                  nullptr) != PT_OK) {
      return nullptr;
    }
  }
  return t;
}

uint32_t morva_tree_hop(const pt_leaf* leaf) {
  return leaf ? morva_leaf_route(leaf) : 0;
}

double morva_mean_lines(morva_link root, const std::vector<address6>& addrs, int covering) {
  size_t n = std::min<size_t>(addrs.size(), 65536);
  double total = 0;
  for (size_t i = 0; i < n; i++) total += pt_lookup_lines(root, addrs[i].data(), 128, covering);
  return n ? total / static_cast<double>(n) : 0;
}

// Every structure must give the same answers before its speed means anything.
size_t morva_cross_check(const table_state& s, const std::vector<address6>& addrs) {
  size_t mismatches = 0;
  size_t n = std::min(addrs.size(), kCrossChecks) / kBulk * kBulk;
  std::vector<pt_match> bulk(n);
  pt_lookup_bulk(s.tree->root, addrs.front().data(), static_cast<uint32_t>(n), bulk.data());
  for (size_t i = 0; i < n; i++) {
    uint32_t want = morva_tree_hop(pt_lookup(s.tree->root, addrs[i].data(), 128, 0));
    pt_leaf* leaves[PT_MAX_COVERING];
    uint32_t count = 0;
    pt_lookup_return_leafs(s.tree->root, addrs[i].data(), 128, leaves, &count);
    pt_match match;
    pt_lookup_match(s.tree->root, addrs[i].data(), 128, &match);
    bool agree = morva_tree_hop(count ? leaves[count - 1] : nullptr) == want &&
                 bulk[i].route == want && match.route == want;
    for (const auto* other : {s.huge_tree.get(), s.table_tree.get()}) {
      if (!other) continue;
      pt_lookup_match(other->root, addrs[i].data(), 128, &match);
      agree = agree && match.route == want;
    }
    for (const auto* ref : {s.lpm6.get(), s.fib6.get()}) {
      if (ref) agree = agree && ref->lookup(addrs[i]) == want;
    }
    mismatches += !agree;
  }
  return mismatches;
}

bool morva_load_table(const table_spec& spec, std::vector<prefix6>* table) {
  if (spec.kind == "internet") {
    *table = morva::bench::internet_like_table(spec.size, 42 + spec.size);
  } else if (spec.kind == "allocation") {
    *table = morva::bench::allocation_like_table(spec.size, 43 + spec.size);
  } else {
    std::string error;
    if (!morva::bench::read_prefix_file(g_prefix_file, table, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
  }
  return !table->empty();
}

table_state* morva_state(const table_spec& spec) {
  std::string name = spec.name();
  if (g_state && g_state->name == name) return g_state.get();
  g_state.reset();
  auto s = std::make_unique<table_state>();
  s->name = name;
  if (!morva_load_table(spec, &s->table)) return nullptr;
  s->hits = morva::bench::addresses_hitting(s->table, kAddresses, 7 + spec.size);
  s->misses = morva::bench::addresses_missing(s->table, kAddresses, 9 + spec.size);
  // Miss sets of fewer addresses (a file that covers nearly everything) repeat to full size.
  for (size_t i = 0; !s->misses.empty() && s->misses.size() < kAddresses; i++) {
    s->misses.push_back(s->misses[i]);
  }
  table_facts& f = g_facts[name];
  for (bool tables : {false, true}) {
    auto start = std::chrono::steady_clock::now();
    auto& tree = tables ? s->table_tree : s->tree;
    tree = morva_build_tree(s->table, nullptr, tables);
    if (!tree) return nullptr;
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    f.build_seconds[tables] = took.count();
  }
  if (!g_huge_dir.empty()) {
    s->huge_tree = morva_build_tree(s->table, g_huge_dir.c_str());
    if (!s->huge_tree) return nullptr;
  }
  s->lpm6 = morva::bench::reference_lpm6(s->table);
  s->fib6 = morva::bench::reference_fib6(s->table);
  f.prefixes = s->table.size();
  f.tree_bytes = static_cast<double>(pt_memory_bytes(s->tree->root));
  f.table_tree_bytes = static_cast<double>(pt_memory_bytes(s->table_tree->root));
  f.tables = pt_table_count(s->table_tree->root);
  f.lpm6_bytes = s->lpm6 ? static_cast<double>(s->lpm6->bytes()) : 0;
  f.fib6_bytes = s->fib6 ? static_cast<double>(s->fib6->bytes()) : 0;
  if (s->huge_tree) {
    auto base = reinterpret_cast<uintptr_t>(s->huge_tree->arena.base);
    f.huge_backed = morva::bench::file_huge_page_bytes(base, base + s->huge_tree->arena.size);
  }
  for (int miss = 0; miss < 2; miss++) {
    const auto& addrs = miss ? s->misses : s->hits;
    for (int covering = 0; covering < 2; covering++) {
      f.lines[miss][covering] = morva_mean_lines(s->tree->root, addrs, covering);
    }
    f.lines[miss][2] = morva_mean_lines(s->table_tree->root, addrs, 0);
    if (!addrs.empty()) f.mismatches += morva_cross_check(*s, addrs);
  }
  if (f.mismatches) std::fprintf(stderr, "%s: %zu lookups disagree\n", name.c_str(), f.mismatches);
  g_state = std::move(s);
  return g_state.get();
}

// One timed form: looks up addrs[0..kChunk) and returns a sum of what it found.
using lookup_form = uint64_t (*)(const table_state&, const address6*);

uint64_t morva_form_lpm6(const table_state& s, const address6* a) {
  return s.lpm6->lookup_each(a, kChunk);
}
uint64_t morva_form_lpm6_bulk(const table_state& s, const address6* a) {
  return s.lpm6->lookup_bulk_each(a, kChunk);
}
uint64_t morva_form_fib6_bulk(const table_state& s, const address6* a) {
  return s.fib6->lookup_bulk_each(a, kChunk);
}
enum class tree_kind { plain, huge, tables };

morva_link morva_root(const table_state& s, tree_kind kind) {
  switch (kind) {
    case tree_kind::huge: return s.huge_tree->root;
    case tree_kind::tables: return s.table_tree->root;
    default: return s.tree->root;
  }
}

template <tree_kind kTree>
uint64_t morva_form_tree_best(const table_state& s, const address6* a) {
  morva_link root = morva_root(s, kTree);
  uint64_t sum = 0;
  for (size_t i = 0; i < kChunk; i++) {
    pt_match match;
    pt_lookup_match(root, a[i].data(), 128, &match);
    sum += match.route;
  }
  return sum;
}
template <tree_kind kTree>
uint64_t morva_form_tree_covering(const table_state& s, const address6* a) {
  morva_link root = morva_root(s, kTree);
  uint64_t sum = 0;
  for (size_t i = 0; i < kChunk; i++) {
    pt_leaf* leaves[PT_MAX_COVERING];
    uint32_t count = 0;
    pt_lookup_return_leafs(root, a[i].data(), 128, leaves, &count);
    sum += count ? morva_leaf_route(leaves[count - 1]) : 0;
  }
  return sum;
}
template <tree_kind kTree>
uint64_t morva_form_tree_bulk(const table_state& s, const address6* a) {
  morva_link root = morva_root(s, kTree);
  uint64_t sum = 0;
  pt_match matches[kBulk];
  for (size_t i = 0; i < kChunk; i += kBulk) {
    pt_lookup_bulk(root, a[i].data(), kBulk, matches);
    for (uint32_t k = 0; k < kBulk; k++) sum += matches[k].route;
  }
  return sum;
}

struct form_spec {
  const char* name;
  const char* label;
  lookup_form run;
  int reference;  // 0 tree, 1 rte_lpm6, 2 rte_fib6, 3 the tree on huge pages, 4 with tables
  int lines;      // -1 none, else the column of table_facts::lines its lookups read like
  const char* plain = nullptr;  // huge and table forms: the same form on the plain tree
};

constexpr form_spec kForms[] = {
    {"lpm6", "rte_lpm6 single", morva_form_lpm6, 1, -1},
    {"lpm6_bulk64", "rte_lpm6 bulk(64)", morva_form_lpm6_bulk, 1, -1},
    {"fib6_bulk64", "rte_fib6 bulk(64)", morva_form_fib6_bulk, 2, -1},
    {"tree_best", "tree, most specific leaf", morva_form_tree_best<tree_kind::plain>, 0, 0},
    {"tree_covering", "tree, all covering leaves", morva_form_tree_covering<tree_kind::plain>, 0,
     1},
    {"tree_bulk64", "tree, pt_lookup_bulk(64)", morva_form_tree_bulk<tree_kind::plain>, 0, 0},
    {"huge_tree_best", "huge: most specific leaf", morva_form_tree_best<tree_kind::huge>, 3, 0,
     "tree_best"},
    {"huge_tree_covering", "huge: all covering leaves", morva_form_tree_covering<tree_kind::huge>,
     3, 1, "tree_covering"},
    {"huge_tree_bulk64", "huge: pt_lookup_bulk(64)", morva_form_tree_bulk<tree_kind::huge>, 3, 0,
     "tree_bulk64"},
    {"tables_tree_best", "tables: most specific leaf", morva_form_tree_best<tree_kind::tables>, 4,
     2, "tree_best"},
    {"tables_tree_bulk64", "tables: pt_lookup_bulk(64)", morva_form_tree_bulk<tree_kind::tables>, 4,
     2, "tree_bulk64"},
};

// A form runs only where its structure was built.
bool morva_form_available(const table_state& s, const form_spec& form) {
  switch (form.reference) {
    case 1: return s.lpm6 != nullptr;
    case 2: return s.fib6 != nullptr;
    case 3: return s.huge_tree != nullptr;
    case 4: return s.table_tree != nullptr;
    default: return true;
  }
}

void morva_run_form(benchmark::State& state, const table_spec& spec, bool miss,
                    const form_spec& form) {
  table_state* s = morva_state(spec);
  if (!s) return state.SkipWithError("table build failed");
  if (!morva_form_available(*s, form)) return state.SkipWithError("structure unavailable");
  const auto& addrs = miss ? s->misses : s->hits;
  if (addrs.empty()) return state.SkipWithError("no such addresses for this table");
  size_t i = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    sum += form.run(*s, &addrs[i]);
    i = (i + kChunk) & (kAddresses - 1);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

// The machine is shared and its load drifts between one benchmark and the next by more than the
// differences measured, so the summary's figures come from rounds that run every form over the
// same addresses, in an order that rotates from round to round; each figure is a median.
void morva_rounds(benchmark::State& state, const table_spec& spec) {
  constexpr int kRounds = 9;
  constexpr size_t kPerRound = 1 << 16;
  table_state* s = morva_state(spec);
  if (!s) return state.SkipWithError("table build failed");
  struct timed {
    std::string name;
    const form_spec* form;
    const std::vector<address6>* addrs;
    std::vector<double> rates;
  };
  std::vector<timed> all;
  for (bool miss : {false, true}) {
    const auto& addrs = miss ? s->misses : s->hits;
    for (const form_spec& form : kForms) {
      if (!morva_form_available(*s, form)) continue;
      if (addrs.size() < kPerRound) continue;
      all.push_back({std::string(miss ? "miss/" : "hit/") + form.name, &form, &addrs, {}});
    }
  }
  uint64_t sum = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; round++) {
      for (size_t k = 0; k < all.size(); k++) {
        timed& t = all[(k + static_cast<size_t>(round)) % all.size()];
        size_t from = (static_cast<size_t>(round) * kPerRound) & (kAddresses - 1);
        auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < kPerRound; i += kChunk) sum += t.form->run(*s, &(*t.addrs)[from + i]);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        t.rates.push_back(static_cast<double>(kPerRound) / took.count());
      }
    }
  }
  benchmark::DoNotOptimize(sum);
  table_facts& f = g_facts[s->name];
  for (timed& t : all) {
    std::sort(t.rates.begin(), t.rates.end());
    f.rounds[t.name] = t.rates[t.rates.size() / 2];
  }
}

void morva_tree_exact(benchmark::State& state, const table_spec& spec, bool reference) {
  table_state* s = morva_state(spec);
  if (!s) return state.SkipWithError("table build failed");
  if (reference && !s->lpm6) return state.SkipWithError("DPDK unavailable");
  const auto& table = s->table;
  size_t i = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    if (i + kChunk > table.size()) i = 0;
    if (reference) {
      sum += s->lpm6->exact_each(&table[i], std::min(kChunk, table.size()));
    } else {
      for (size_t k = i; k < i + kChunk && k < table.size(); k++) {
        sum += morva_tree_hop(pt_lookup(s->tree->root, table[k].addr.data(), table[k].len, 1));
      }
    }
    i += kChunk;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::min(kChunk, table.size())));
}

void morva_tree_walk(benchmark::State& state, const table_spec& spec) {
  table_state* s = morva_state(spec);
  if (!s) return state.SkipWithError("table build failed");
  uint64_t leaves = 0;
  for (auto _ : state) {
    pt_walk(
        s->tree->root,
        [](pt_leaf* leaf, void* ctx) {
          *static_cast<uint64_t*>(ctx) += morva_leaf_route(leaf) != 0;
          return 0;
        },
        &leaves);
  }
  state.SetItemsProcessed(static_cast<int64_t>(leaves));
}

// A short prefix added and taken away again, as a route server's writer does under the write
// lock while readers wait: the tree's index words under the prefix are rewritten both times.
// The argument is the prefix length.
void morva_short_prefix_change(benchmark::State& state, const table_spec& spec) {
  table_state* s = morva_state(spec);
  if (!s) return state.SkipWithError("table build failed");
  tree_side* t = s->tree.get();
  const uint32_t length = static_cast<uint32_t>(state.range(0));
  const uint8_t key[16] = {0x3f, 0xfe};  // in no prefix of the generated tables
  for (auto _ : state) {
    if (pt_insert(&t->alloc, t->root, key, length, 1, nullptr) != PT_OK ||
        pt_delete(&t->alloc, t->root, key, length, nullptr) != PT_OK) {
      return state.SkipWithError("the prefix is in the table already");
    }
  }
  state.counters["index bits"] = pt_index_width(t->root);
}

void morva_register(const table_spec& spec) {
  g_order.push_back(spec.name());
  for (bool miss : {false, true}) {
    for (const form_spec& form : kForms) {
      if (form.reference == 3 && g_huge_dir.empty()) continue;
      std::string name = spec.name() + (miss ? "/miss/" : "/hit/") + form.name;
      benchmark::RegisterBenchmark(name.c_str(),
                                   [spec, miss, &form](benchmark::State& state) {
                                     morva_run_form(state, spec, miss, form);
                                   })
          ->MinTime(0.1)
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
    }
  }
  benchmark::RegisterBenchmark((spec.name() + "/rounds").c_str(),
                               [spec](benchmark::State& state) { morva_rounds(state, spec); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  if (spec.kind != "internet") return;
  benchmark::RegisterBenchmark((spec.name() + "/tree_exact").c_str(),
                               [spec](benchmark::State& state) {
                                 morva_tree_exact(state, spec, false);
                               });
  benchmark::RegisterBenchmark((spec.name() + "/lpm6_exact").c_str(),
                               [spec](benchmark::State& state) {
                                 morva_tree_exact(state, spec, true);
                               });
  benchmark::RegisterBenchmark((spec.name() + "/tree_walk").c_str(),
                               [spec](benchmark::State& state) { morva_tree_walk(state, spec); })
      ->Unit(benchmark::kMillisecond);
  if (spec.size == 1000000) {
    benchmark::RegisterBenchmark(
        (spec.name() + "/tree_short_prefix_change").c_str(),
        [spec](benchmark::State& state) { morva_short_prefix_change(state, spec); })
        ->Arg(1)
        ->Arg(6)
        ->Arg(12)
        ->Arg(18)
        ->Unit(benchmark::kMicrosecond);
  }
}

// Keeps each run's median rate so that the summary can put the structures next to each other.
class summary_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_summary() const {
    if (rates_.empty() && g_facts.empty()) return;
    std::printf("\nsummary: M lookups/s, ratio to rte_lpm6 single, tree cache "
                "lines per lookup\n");
    for (const std::string& name : g_order) {
      auto facts = g_facts.find(name);
      if (facts == g_facts.end()) continue;
      const table_facts& f = facts->second;
      std::printf("\n%s: %zu prefixes; memory tree %.1f MiB", name.c_str(), f.prefixes,
                  f.tree_bytes / (1 << 20));
      if (f.lpm6_bytes > 0) {
        std::printf(", rte_lpm6 %.1f MiB (tree %.3fx)", f.lpm6_bytes / (1 << 20),
                    f.tree_bytes / f.lpm6_bytes);
      }
      if (f.fib6_bytes > 0) std::printf(", rte_fib6 %.1f MiB", f.fib6_bytes / (1 << 20));
      std::printf("; %zu mismatches\n", f.mismatches);
      std::printf("  tables rows: %u direct tables (weight %s, %s bytes a leaf); memory %.1f MiB",
                  f.tables, g_table_weight.c_str(), g_table_bytes.c_str(),
                  f.table_tree_bytes / (1 << 20));
      if (f.lpm6_bytes > 0) std::printf(" (%.3fx rte_lpm6)", f.table_tree_bytes / f.lpm6_bytes);
      std::printf("; inserts %.2f s, with tables %.2f s\n", f.build_seconds[0], f.build_seconds[1]);
      if (f.huge_backed >= 0) {
        std::printf("  huge rows: tree arena in %s, %.1f MiB of it on huge pages; %s\n",
                    g_huge_dir.c_str(), f.huge_backed / (1 << 20),
                    morva::bench::reference_memory_note().c_str());
      }
      std::printf("  %-28s %9s %7s %9s %7s %11s %s\n", "form", "hit", "x lpm6", "miss", "x lpm6",
                  "lines h/m", " x plain h/m");
      // Figures from the rounds where they ran, else from the separate runs.
      bool rounds = !f.rounds.empty();
      auto figure = [&](const char* kind, const char* form) {
        if (rounds) {
          auto it = f.rounds.find(std::string(kind) + "/" + form);
          return it == f.rounds.end() ? 0.0 : it->second;
        }
        return rate(name + "/" + kind + "/" + form);
      };
      std::printf("  (%s)\n", rounds ? "interleaved rounds, medians of 9" : "separate runs, medians of 5");
      double lpm_hit = figure("hit", "lpm6"), lpm_miss = figure("miss", "lpm6");
      for (const form_spec& form : kForms) {
        double hit = figure("hit", form.name), miss = figure("miss", form.name);
        if (hit == 0 && miss == 0) continue;
        std::printf("  %-28s %9.2f %7s %9.2f %7s", form.label, hit / 1e6,
                    ratio(hit, lpm_hit).c_str(), miss / 1e6, ratio(miss, lpm_miss).c_str());
        if (form.lines >= 0) {
          std::printf(" %5.2f/%5.2f", f.lines[0][form.lines], f.lines[1][form.lines]);
        }
        if (form.plain) {
          std::printf("  %5s/%-5s", ratio(hit, figure("hit", form.plain)).c_str(),
                      ratio(miss, figure("miss", form.plain)).c_str());
        }
        std::printf("\n");
      }
    }
  }

 private:
  static std::string ratio(double r, double base) {
    if (r == 0 || base == 0) return "-";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2f", r / base);
    return buf;
  }
  double rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }
  std::map<std::string, double> rates_;
};

// Takes --prefix_file, --huge_dir, --table_weight and --table_bytes out of the arguments.
void morva_take_own_flags(int* argc, char** argv) {
  struct own {
    const char* flag;
    std::string* value;
  };
  const own flags[] = {{"--prefix_file=", &g_prefix_file},
                       {"--huge_dir=", &g_huge_dir},
                       {"--table_weight=", &g_table_weight},
                       {"--table_bytes=", &g_table_bytes}};
  int kept = 1;
  for (int i = 1; i < *argc; i++) {
    bool taken = false;
    for (const own& o : flags) {
      size_t n = std::strlen(o.flag);
      if (std::strncmp(argv[i], o.flag, n) == 0) {
        *o.value = argv[i] + n;
        taken = true;
      }
    }
    if (!taken) argv[kept++] = argv[i];
  }
  *argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
  morva::bench::reference_take_flags(&argc, argv);
  morva_take_own_flags(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const char* kind : {"internet", "allocation"}) {
    for (size_t size : {200000, 1000000}) morva_register({kind, size});
  }
  if (!g_prefix_file.empty()) {
    std::vector<prefix6> table;
    std::string error;
    if (!morva::bench::read_prefix_file(g_prefix_file, &table, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    morva_register({"file", table.size()});
  }
  summary_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  g_state.reset();
  benchmark::Shutdown();
  morva::bench::reference_stop();
  return 0;
}
