// Route-tree lookups on Internet-like tables of 200,000 and 1,000,000 prefixes, side by side
// with DPDK's rte_lpm6 on the same prefixes and addresses when DPDK is available.
//
// Every address hits a random prefix of the table.  "covering" is pt_lookup_return_leafs with
// the route of the most specific leaf read, as the library's longest-match scan does; "best"
// is the most specific leaf alone; "exact" looks table prefixes up exactly; "walk" visits every
// leaf in key order.  The summary at the end prints rates, memory and the ratios to rte_lpm6.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "platform/tree/patricia.h"
#include "platform/tree/tree_arena.h"
#include "support/prefix_table.h"

#ifdef MORVA_HAVE_DPDK
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_lpm6.h>
#include <rte_malloc.h>
#endif

namespace {

using morva::bench::address6;
using morva::bench::prefix6;

constexpr size_t kAddresses = 1 << 20;  // a power of two, for the index mask

struct dataset {
  size_t size = 0;
  std::vector<prefix6> table;
  std::vector<address6> addrs;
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

#ifdef MORVA_HAVE_DPDK
bool g_eal_ready = false;

struct lpm_side {
  rte_lpm6* lpm = nullptr;
  size_t bytes = 0;
  ~lpm_side() {
    if (lpm) rte_lpm6_free(lpm);
  }
};

size_t morva_heap_allocated() {
  rte_malloc_socket_stats stats{};
  size_t total = 0;
  for (int socket = 0; socket < 8; socket++) {
    if (rte_malloc_get_socket_stats(socket, &stats) == 0) total += stats.heap_allocsz_bytes;
  }
  return total;
}

// The number of tbl8 groups rte_lpm6 needs: one per distinct 24+8k-bit prefix that some
// longer rule extends.
uint32_t morva_tbl8_groups(const std::vector<prefix6>& table) {
  std::unordered_set<std::string> groups;
  for (const prefix6& p : table) {
    for (uint32_t b = 24; b < p.len; b += 8) {
      std::string key(reinterpret_cast<const char*>(p.addr.data()), b / 8);
      key.push_back(static_cast<char>(b));
      groups.insert(key);
    }
  }
  return static_cast<uint32_t>(groups.size());
}
#endif

// One table size is held at a time, so the 1M run has the memory to itself.
std::unique_ptr<dataset> g_data;
std::unique_ptr<tree_side> g_tree;
#ifdef MORVA_HAVE_DPDK
std::unique_ptr<lpm_side> g_lpm;
#endif
std::map<std::string, double> g_bytes;  // memory by "tree/N" and "lpm6/N"

void morva_drop_tables() {
  g_tree.reset();
#ifdef MORVA_HAVE_DPDK
  g_lpm.reset();
#endif
  g_data.reset();
}

const dataset& morva_data(size_t size) {
  if (!g_data || g_data->size != size) {
    morva_drop_tables();
    g_data = std::make_unique<dataset>();
    g_data->size = size;
    g_data->table = morva::bench::internet_like_table(size, 42 + size);
    g_data->addrs = morva::bench::addresses_hitting(g_data->table, kAddresses, 7 + size);
  }
  return *g_data;
}

tree_side* morva_tree(size_t size) {
  const dataset& d = morva_data(size);
  if (g_tree) return g_tree.get();
  auto t = std::make_unique<tree_side>();
  if (!morva::tree_arena_open(&t->arena, 1ull << 30, 0x10000000)) return nullptr;
  t->alloc = morva::tree_arena_allocator(&t->arena);
  t->root = pt_create(&t->alloc);
  for (size_t i = 0; i < d.table.size(); i++) {
    const prefix6& p = d.table[i];
    if (pt_insert(&t->alloc, t->root, p.addr.data(), p.len, static_cast<morva_link>(i + 1),
                  nullptr) != PT_OK) {
      return nullptr;
    }
  }
  g_bytes["tree/" + std::to_string(size)] = static_cast<double>(pt_memory_bytes(t->root));
  g_tree = std::move(t);
  return g_tree.get();
}

#ifdef MORVA_HAVE_DPDK
lpm_side* morva_lpm(size_t size) {
  const dataset& d = morva_data(size);
  if (g_lpm) return g_lpm.get();
  if (!g_eal_ready) return nullptr;
  auto l = std::make_unique<lpm_side>();
  rte_lpm6_config config{};
  config.max_rules = static_cast<uint32_t>(d.table.size());
  config.number_tbl8s = morva_tbl8_groups(d.table) + 1024;
  size_t before = morva_heap_allocated();
  l->lpm = rte_lpm6_create(("bench" + std::to_string(size)).c_str(), 0, &config);
  if (l->lpm == nullptr) {
    std::fprintf(stderr, "rte_lpm6_create: %s\n", rte_strerror(rte_errno));
    return nullptr;
  }
  for (size_t i = 0; i < d.table.size(); i++) {
    const prefix6& p = d.table[i];
    int r = rte_lpm6_add(l->lpm, p.addr.data(), p.len, static_cast<uint32_t>(i + 1));
    if (r < 0) {
      std::fprintf(stderr, "rte_lpm6_add: %d\n", r);
      return nullptr;
    }
  }
  l->bytes = morva_heap_allocated() - before;
  g_bytes["lpm6/" + std::to_string(size)] = static_cast<double>(l->bytes);
  // Both sides must agree on the longest match before their speeds mean anything.
  tree_side* t = morva_tree(size);
  size_t mismatches = 0;
  for (size_t i = 0; t && i < 20000; i++) {
    uint32_t hop = 0;
    uint32_t want = rte_lpm6_lookup(l->lpm, d.addrs[i].data(), &hop) == 0 ? hop : 0;
    pt_leaf* leaf = pt_lookup(t->root, d.addrs[i].data(), 128, 0);
    if ((leaf ? morva_leaf_route(leaf) : 0) != want) mismatches++;
  }
  if (mismatches) std::fprintf(stderr, "tree and rte_lpm6 disagree on %zu lookups\n", mismatches);
  g_lpm = std::move(l);
  return g_lpm.get();
}
#endif

void morva_note_memory(benchmark::State& state, const char* side) {
  auto it = g_bytes.find(std::string(side) + "/" + std::to_string(state.range(0)));
  if (it != g_bytes.end()) state.counters["MiB"] = it->second / (1 << 20);
}

void BM_tree_covering(benchmark::State& state) {
  tree_side* t = morva_tree(state.range(0));
  if (!t) return state.SkipWithError("tree build failed");
  const auto& addrs = g_data->addrs;
  size_t i = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    pt_leaf* leaves[PT_MAX_COVERING];
    uint32_t count = 0;
    pt_lookup_return_leafs(t->root, addrs[i++ & (kAddresses - 1)].data(), 128, leaves, &count);
    sum += count ? morva_leaf_route(leaves[count - 1]) : 0;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
  morva_note_memory(state, "tree");
}

void BM_tree_best(benchmark::State& state) {
  tree_side* t = morva_tree(state.range(0));
  if (!t) return state.SkipWithError("tree build failed");
  const auto& addrs = g_data->addrs;
  size_t i = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    pt_leaf* leaf = pt_lookup(t->root, addrs[i++ & (kAddresses - 1)].data(), 128, 0);
    sum += leaf ? morva_leaf_route(leaf) : 0;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
  morva_note_memory(state, "tree");
}

void BM_tree_exact(benchmark::State& state) {
  tree_side* t = morva_tree(state.range(0));
  if (!t) return state.SkipWithError("tree build failed");
  const auto& table = g_data->table;
  size_t i = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    const prefix6& p = table[i++ % table.size()];
    pt_leaf* leaf = pt_lookup(t->root, p.addr.data(), p.len, 1);
    sum += leaf ? morva_leaf_route(leaf) : 0;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

void BM_tree_walk(benchmark::State& state) {
  tree_side* t = morva_tree(state.range(0));
  if (!t) return state.SkipWithError("tree build failed");
  uint64_t leaves = 0;
  for (auto _ : state) {
    pt_walk(
        t->root,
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
void BM_tree_short_prefix_change(benchmark::State& state) {
  tree_side* t = morva_tree(1000000);
  if (!t) return state.SkipWithError("tree build failed");
  const uint32_t length = static_cast<uint32_t>(state.range(0));
  const uint8_t key[16] = {0x3f, 0xfe};  // in no prefix of the table
  for (auto _ : state) {
    if (pt_insert(&t->alloc, t->root, key, length, 1, nullptr) != PT_OK ||
        pt_delete(&t->alloc, t->root, key, length, nullptr) != PT_OK) {
      return state.SkipWithError("the prefix is in the table already");
    }
  }
  state.counters["index bits"] = pt_index_width(t->root);
}

#ifdef MORVA_HAVE_DPDK
void BM_lpm6_lookup(benchmark::State& state) {
  lpm_side* l = morva_lpm(state.range(0));
  if (!l) return state.SkipWithError("rte_lpm6 unavailable");
  const auto& addrs = g_data->addrs;
  size_t i = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    uint32_t hop = 0;
    rte_lpm6_lookup(l->lpm, addrs[i++ & (kAddresses - 1)].data(), &hop);
    sum += hop;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
  morva_note_memory(state, "lpm6");
}

void BM_lpm6_exact(benchmark::State& state) {
  lpm_side* l = morva_lpm(state.range(0));
  if (!l) return state.SkipWithError("rte_lpm6 unavailable");
  const auto& table = g_data->table;
  size_t i = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    const prefix6& p = table[i++ % table.size()];
    uint32_t hop = 0;
    rte_lpm6_is_rule_present(l->lpm, p.addr.data(), p.len, &hop);
    sum += hop;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
#endif

void morva_register(int64_t size) {
  benchmark::RegisterBenchmark("tree_covering", BM_tree_covering)->Arg(size);
  benchmark::RegisterBenchmark("tree_best", BM_tree_best)->Arg(size);
#ifdef MORVA_HAVE_DPDK
  benchmark::RegisterBenchmark("lpm6_lookup", BM_lpm6_lookup)->Arg(size);
#endif
  benchmark::RegisterBenchmark("tree_exact", BM_tree_exact)->Arg(size);
#ifdef MORVA_HAVE_DPDK
  benchmark::RegisterBenchmark("lpm6_exact", BM_lpm6_exact)->Arg(size);
#endif
  benchmark::RegisterBenchmark("tree_walk", BM_tree_walk)->Arg(size)->Unit(benchmark::kMillisecond);
  if (size == 1000000) {
    benchmark::RegisterBenchmark("tree_short_prefix_change", BM_tree_short_prefix_change)
        ->Arg(1)
        ->Arg(6)
        ->Arg(12)
        ->Arg(18)
        ->Unit(benchmark::kMicrosecond);
  }
}

// Keeps each run's rate so that the summary can put the two sides next to each other.
class summary_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_summary() const {
    std::printf("\nsummary (M lookups/s, MiB, ratio tree : rte_lpm6)\n");
    for (int64_t size : {200000, 1000000}) {
      std::string n = std::to_string(size);
      double lpm = rate("lpm6_lookup/" + n);
      double lpm_mem = bytes("lpm6/" + n);
      double tree_mem = bytes("tree/" + n);
      for (const char* name : {"tree_covering", "tree_best", "tree_exact"}) {
        double r = rate(std::string(name) + "/" + n);
        if (r == 0) continue;
        std::printf("%8s %-14s %7.2f M/s", n.c_str(), name, r / 1e6);
        double base = std::string(name) == "tree_exact" ? rate("lpm6_exact/" + n) : lpm;
        if (base > 0) std::printf("   rte_lpm6 %7.2f M/s   ratio %.2f", base / 1e6, r / base);
        std::printf("\n");
      }
      if (tree_mem > 0) {
        std::printf("%8s memory: tree %.1f MiB", n.c_str(), tree_mem / (1 << 20));
        if (lpm_mem > 0) {
          std::printf(", rte_lpm6 %.1f MiB, ratio %.3f", lpm_mem / (1 << 20), tree_mem / lpm_mem);
        }
        std::printf("\n");
      }
    }
  }

 private:
  double rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }
  static double bytes(const std::string& name) {
    auto it = g_bytes.find(name);
    return it == g_bytes.end() ? 0 : it->second;
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef MORVA_HAVE_DPDK
  // No hugepages, no devices, no shared runtime files: the tables live in ordinary memory.
  const char* eal_args[] = {"bench_tree_lookup",
                            "--no-huge",
                            "--no-pci",
                            "-m",
                            "4096",
                            "--no-shconf",
                            "--no-telemetry",
                            "--log-level=lib.eal:error"};
  int eal_argc = static_cast<int>(std::size(eal_args));
  g_eal_ready = rte_eal_init(eal_argc, const_cast<char**>(eal_args)) >= 0;
  if (!g_eal_ready) std::fprintf(stderr, "rte_eal_init failed: rte_lpm6 runs are skipped\n");
#endif
  benchmark::Initialize(&argc, argv);
  morva_register(200000);
  morva_register(1000000);
  summary_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  morva_drop_tables();
  benchmark::Shutdown();
#ifdef MORVA_HAVE_DPDK
  if (g_eal_ready) rte_eal_cleanup();
#endif
  return 0;
}
