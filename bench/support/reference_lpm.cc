#include "support/reference_lpm.h"

#include <cstdio>
#include <iterator>
#include <string>
#include <unordered_set>

#ifdef MORVA_HAVE_DPDK
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_fib6.h>
#include <rte_lpm6.h>
#include <rte_malloc.h>
#endif

namespace morva::bench {

#ifdef MORVA_HAVE_DPDK
namespace {

constexpr unsigned kBulk = 64;

bool g_started = false;
bool g_failed = false;
int g_instance = 0;

size_t heap_allocated() {
  rte_malloc_socket_stats stats{};
  size_t total = 0;
  for (int socket = 0; socket < 8; socket++) {
    if (rte_malloc_get_socket_stats(socket, &stats) == 0) total += stats.heap_allocsz_bytes;
  }
  return total;
}

// Both structures use one group of 256 entries per distinct 24+8k-bit prefix that some longer
// prefix extends.
uint32_t tbl8_groups(const std::vector<prefix6>& table) {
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

class lpm6_table final : public reference_table {
 public:
  ~lpm6_table() override {
    if (lpm_) rte_lpm6_free(lpm_);
  }
  bool build(const std::vector<prefix6>& table) {
    rte_lpm6_config config{};
    config.max_rules = static_cast<uint32_t>(table.size());
    config.number_tbl8s = tbl8_groups(table) + 1024;
    size_t before = heap_allocated();
    lpm_ = rte_lpm6_create(("lpm6-" + std::to_string(g_instance++)).c_str(), 0, &config);
    if (lpm_ == nullptr) {
      std::fprintf(stderr, "rte_lpm6_create: %s\n", rte_strerror(rte_errno));
      return false;
    }
    for (size_t i = 0; i < table.size(); i++) {
      int r = rte_lpm6_add(lpm_, table[i].addr.data(), table[i].len, static_cast<uint32_t>(i + 1));
      if (r < 0) {
        std::fprintf(stderr, "rte_lpm6_add: %d\n", r);
        return false;
      }
    }
    bytes_ = heap_allocated() - before;
    return true;
  }
  size_t bytes() const override { return bytes_; }
  uint32_t lookup(const address6& addr) const override {
    uint32_t hop = 0;
    return rte_lpm6_lookup(lpm_, addr.data(), &hop) == 0 ? hop : 0;
  }
  uint64_t lookup_each(const address6* addrs, size_t n) const override {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; i++) {
      uint32_t hop = 0;
      rte_lpm6_lookup(lpm_, addrs[i].data(), &hop);
      sum += hop;
    }
    return sum;
  }
  uint64_t lookup_bulk_each(const address6* addrs, size_t n) const override {
    uint64_t sum = 0;
    int32_t hops[kBulk];
    for (size_t i = 0; i + kBulk <= n; i += kBulk) {
      // The bulk call takes a non-const array of addresses; it only reads them.
      auto* ips = reinterpret_cast<uint8_t(*)[16]>(const_cast<address6*>(addrs + i));
      rte_lpm6_lookup_bulk_func(lpm_, ips, hops, kBulk);
      for (unsigned k = 0; k < kBulk; k++) sum += hops[k] < 0 ? 0 : static_cast<uint32_t>(hops[k]);
    }
    return sum;
  }
  uint64_t exact_each(const prefix6* prefixes, size_t n) const override {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; i++) {
      uint32_t hop = 0;
      rte_lpm6_is_rule_present(lpm_, prefixes[i].addr.data(), prefixes[i].len, &hop);
      sum += hop;
    }
    return sum;
  }

 private:
  rte_lpm6* lpm_ = nullptr;
  size_t bytes_ = 0;
};

class fib6_table final : public reference_table {
 public:
  ~fib6_table() override {
    if (fib_) rte_fib6_free(fib_);
  }
  bool build(const std::vector<prefix6>& table) {
    rte_fib6_conf config{};
    config.type = RTE_FIB6_TRIE;
    config.default_nh = 0;
    config.max_routes = static_cast<int>(table.size());
    config.trie.nh_sz = RTE_FIB6_TRIE_4B;
    // The trie needs up to twice the groups of the rules' 24+8k-bit prefixes: it also splits
    // the paths to the last address before each nested prefix.
    config.trie.num_tbl8 = 2 * tbl8_groups(table) + 4096;
    size_t before = heap_allocated();
    fib_ = rte_fib6_create(("fib6-" + std::to_string(g_instance++)).c_str(), 0, &config);
    if (fib_ == nullptr) {
      std::fprintf(stderr, "rte_fib6_create (%u groups): %s\n", config.trie.num_tbl8, rte_strerror(rte_errno));
      return false;
    }
    for (size_t i = 0; i < table.size(); i++) {
      int r = rte_fib6_add(fib_, table[i].addr.data(), table[i].len, i + 1);
      if (r < 0) {
        std::fprintf(stderr, "rte_fib6_add (%u groups, prefix %zu): %d\n", config.trie.num_tbl8, i, r);
        return false;
      }
    }
    // The fastest lookup this processor and DPDK's SIMD limit allow (AVX-512 where they can).
    if (rte_fib6_select_lookup(fib_, RTE_FIB6_LOOKUP_DEFAULT) != 0) {
      rte_fib6_select_lookup(fib_, RTE_FIB6_LOOKUP_TRIE_SCALAR);
    }
    bytes_ = heap_allocated() - before;
    return true;
  }
  size_t bytes() const override { return bytes_; }
  uint32_t lookup(const address6& addr) const override {
    uint64_t hop = 0;
    auto* ips = reinterpret_cast<uint8_t(*)[16]>(const_cast<uint8_t*>(addr.data()));
    rte_fib6_lookup_bulk(fib_, ips, &hop, 1);
    return static_cast<uint32_t>(hop);
  }
  uint64_t lookup_each(const address6* addrs, size_t n) const override {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; i++) sum += lookup(addrs[i]);
    return sum;
  }
  uint64_t lookup_bulk_each(const address6* addrs, size_t n) const override {
    uint64_t sum = 0;
    uint64_t hops[kBulk];
    for (size_t i = 0; i + kBulk <= n; i += kBulk) {
      auto* ips = reinterpret_cast<uint8_t(*)[16]>(const_cast<address6*>(addrs + i));
      rte_fib6_lookup_bulk(fib_, ips, hops, kBulk);
      for (unsigned k = 0; k < kBulk; k++) sum += hops[k];
    }
    return sum;
  }

 private:
  rte_fib6* fib_ = nullptr;
  size_t bytes_ = 0;
};

template <class T>
std::unique_ptr<reference_table> build(const std::vector<prefix6>& table) {
  if (!reference_start()) return nullptr;
  auto t = std::make_unique<T>();
  if (!t->build(table)) return nullptr;
  return t;
}

}  // namespace

bool reference_start() {
  if (g_started || g_failed) return g_started;
  // No huge pages, no devices, no shared runtime files: the tables live in ordinary memory.
  // The SIMD limit is lifted so that rte_fib6 may use its AVX-512 lookup.
  const char* args[] = {"bench",         "--no-huge",      "--no-pci",
                        "-m",            "5120",           "--no-shconf",
                        "--no-telemetry", "--log-level=lib.eal:error",
                        "--force-max-simd-bitwidth=512"};
  g_started = rte_eal_init(static_cast<int>(std::size(args)), const_cast<char**>(args)) >= 0;
  g_failed = !g_started;
  if (g_failed) std::fprintf(stderr, "rte_eal_init failed: the reference rows are skipped\n");
  return g_started;
}

void reference_stop() {
  if (g_started) rte_eal_cleanup();
  g_started = false;
}

std::unique_ptr<reference_table> reference_lpm6(const std::vector<prefix6>& table) {
  return build<lpm6_table>(table);
}
std::unique_ptr<reference_table> reference_fib6(const std::vector<prefix6>& table) {
  return build<fib6_table>(table);
}

#else

bool reference_start() {
  return false;
}
void reference_stop() {}
std::unique_ptr<reference_table> reference_lpm6(const std::vector<prefix6>&) {
  return nullptr;
}
std::unique_ptr<reference_table> reference_fib6(const std::vector<prefix6>&) {
  return nullptr;
}

#endif

}  // namespace morva::bench
