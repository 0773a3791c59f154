/*
 * Puts DPDK's two IPv6 lookup structures behind one interface, so that benchmarks can time them on
 * the same prefixes. A request for huge pages only sets a flag; the first table build starts DPDK,
 * which reads the flag, and each build then loads its prefixes and measures heap growth. The start
 * state, the saved kernel setting and the memory note are plain globals without locking, so
 * starting, building and stopping belong on one thread. Tables must be destroyed before
 * reference_stop, because their destructors call into DPDK.
 */
#include "support/reference_lpm.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#ifdef MORVA_HAVE_DPDK
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_fib6.h>
#include <rte_lpm6.h>
#include <rte_malloc.h>
#include <rte_memory.h>
#endif

namespace morva::bench {

namespace {

// Read only while DPDK starts, so setting it later changes nothing.
bool g_huge_asked = false;
// This text describes the plain start; reference_start replaces it when huge pages were asked for,
// so the note is final only after that call.
std::string g_memory_note = "rte_lpm6 and rte_fib6 on 4 KiB pages (DPDK without huge pages)";

}  // namespace

void reference_ask_huge_pages() {
  g_huge_asked = true;
}

// Compacts argv in place, keeping the program name and the order of the rest: "bench --ref_huge
// --x" becomes "bench --x" with a count of 2. Other spellings, such as --ref_huge=0, stay for the
// next parser.
void reference_take_flags(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; i++) {
    if (std::strcmp(argv[i], "--ref_huge") == 0 || std::strcmp(argv[i], "--ref_huge=1") == 0 ||
        std::strcmp(argv[i], "--ref_huge=true") == 0) {
      reference_ask_huge_pages();
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
}

std::string reference_memory_note() {
  return g_memory_note;
}

#ifdef MORVA_HAVE_DPDK
namespace {

constexpr unsigned kBulk = 64;

bool g_started = false;
// A failed start is remembered, so later builds return at once without trying again or repeating
// the message.
bool g_failed = false;
// Numbers the tables of both kinds, since DPDK looks its objects up by name and refuses a name
// already in use.
int g_instance = 0;

// ---- 2 MiB pages for DPDK's memory -----------------------------------------------------------

constexpr const char* kOvercommitPath = "/proc/sys/vm/nr_overcommit_hugepages";
constexpr const char* kFreePagesPath = "/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages";
constexpr long kHugePageKiB = 2048;
constexpr long kMostBudgetKiB = 8L << 20;  // 8 GiB

long g_overcommit_before = -1;  // the setting to restore; -1 while untouched

// Gives -1 both when the file cannot be opened and when it holds no number; callers treat this as
// not available.
long read_number(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  long value = -1;
  if (std::fscanf(f, "%ld", &value) != 1) value = -1;
  std::fclose(f);
  return value;
}

bool write_number(const char* path, long value) {
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return false;
  bool ok = std::fprintf(f, "%ld\n", value) > 0;
  // The text is buffered until the close, so a value the kernel refuses shows up only in the
  // result of fclose.
  return std::fclose(f) == 0 && ok;
}

// Resetting the saved value makes a second call harmless: the exit handler still runs after
// reference_stop but then writes nothing.
void restore_overcommit() {
  if (g_overcommit_before >= 0) write_number(kOvercommitPath, g_overcommit_before);
  g_overcommit_before = -1;
}

long available_kib() {
  FILE* f = std::fopen("/proc/meminfo", "r");
  // With 0 the page budget is zero too, so the kernel setting is left alone.
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "MemAvailable: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Makes 2 MiB pages available to EAL, which allocates them as its heap grows.  Surplus pages
// (as root) are taken from free memory only when used and go back to it when freed, also when
// the process dies, so a run that ends early holds no memory; the budget is half of what is
// available, at most 8 GiB.  Without root, pages reserved beforehand serve.  *how: what was done.
bool make_huge_pages_available(std::string* how) {
  // With 12 GiB available, half is 6 GiB, or 3072 pages; from 16 GiB upwards the limit of 8 GiB,
  // or 4096 pages, applies.
  const long budget = std::min(kMostBudgetKiB, available_kib() / 2) / kHugePageKiB;
  const long before = read_number(kOvercommitPath);
  // The budget is added to the present setting, so pages already allowed to others stay allowed.
  // The write comes last in the condition, so nothing is changed unless the old value is known.
  if (before >= 0 && budget > 0 && write_number(kOvercommitPath, before + budget)) {
    g_overcommit_before = before;
    // Covers a run that exits without calling reference_stop.
    std::atexit(restore_overcommit);
    *how = "up to " + std::to_string(budget * kHugePageKiB >> 10) +
           " MiB of surplus huge pages allowed for the run";
    return true;
  }
  const long free_pages = read_number(kFreePagesPath);
  if (free_pages > 0) {
    *how = std::to_string(free_pages) + " reserved huge pages free";
    return true;
  }
  return false;
}

// Asks DPDK which of its memory areas holds the pointer; 0 means null or memory that is not
// DPDK's.
size_t page_size_of(const void* p) {
  const rte_memseg_list* list = p ? rte_mem_virt2memseg_list(p) : nullptr;
  return list ? static_cast<size_t>(list->page_sz) : 0;
}

// Sums the sockets that report statistics. The builds take the difference of two readings, so
// other DPDK allocations made in between would be counted as well.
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
    // A /48 needs groups at 24, 32 and 40 bits, and a second /48 in the same /40 shares all three.
    // Prefixes of /24 or shorter need none.
    for (uint32_t b = 24; b < p.len; b += 8) {
      std::string key(reinterpret_cast<const char*>(p.addr.data()), b / 8);
      key.push_back(static_cast<char>(b));
      groups.insert(key);
    }
  }
  return static_cast<uint32_t>(groups.size());
}

// Owns its rte_lpm6 and can be used for lookups only after build has returned true. A build that
// fails halfway leaves the freeing to the destructor.
class lpm6_table final : public reference_table {
 public:
  ~lpm6_table() override {
    if (lpm_) rte_lpm6_free(lpm_);
  }
  bool build(const std::vector<prefix6>& table) {
    rte_lpm6_config config{};
    config.max_rules = static_cast<uint32_t>(table.size());
    config.number_tbl8s = tbl8_groups(table) + 1024;
    // Read before the structure is created, so that its fixed tables count as well as what the
    // rules add.
    size_t before = heap_allocated();
    lpm_ = rte_lpm6_create(("lpm6-" + std::to_string(g_instance++)).c_str(), 0, &config);
    if (lpm_ == nullptr) {
      std::fprintf(stderr, "rte_lpm6_create: %s\n", rte_strerror(rte_errno));
      return false;
    }
    for (size_t i = 0; i < table.size(); i++) {
      // Hops start at 1 because 0 stands for no match.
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
  size_t page_size() const override { return page_size_of(lpm_); }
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
    // Stops before a partial block: with n = 100 only the first 64 addresses are looked up.
    for (size_t i = 0; i + kBulk <= n; i += kBulk) {
      // The bulk call takes a non-const array of addresses; it only reads them.
      auto* ips = reinterpret_cast<uint8_t(*)[16]>(const_cast<address6*>(addrs + i));
      rte_lpm6_lookup_bulk_func(lpm_, ips, hops, kBulk);
      // The bulk call marks a miss with a negative hop; counting it as 0 keeps the sum comparable
      // with lookup_each.
      for (unsigned k = 0; k < kBulk; k++) sum += hops[k] < 0 ? 0 : static_cast<uint32_t>(hops[k]);
    }
    return sum;
  }
  uint64_t exact_each(const prefix6* prefixes, size_t n) const override {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; i++) {
      uint32_t hop = 0;
      // Asks for a rule with exactly this address and length, so a shorter covering prefix does
      // not count as found.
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
    // A miss returns this default hop, so the lookups below need no separate check for one.
    config.default_nh = 0;
    config.max_routes = static_cast<int>(table.size());
    // Four-byte entries, because hops number the prefixes and two bytes could not count past
    // 65535.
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
  size_t page_size() const override { return page_size_of(fib_); }
  uint32_t lookup(const address6& addr) const override {
    uint64_t hop = 0;
    auto* ips = reinterpret_cast<uint8_t(*)[16]>(const_cast<uint8_t*>(addr.data()));
    // rte_fib6 offers only a bulk lookup, so a single address goes through it as a batch of one,
    // and lookup_each pays for a full call per address.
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

// Starts DPDK on first use, then builds. When the build fails, t goes out of scope and its
// destructor frees whatever had been created.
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
  // No devices and no shared runtime files.  The SIMD limit is lifted so that rte_fib6 may use
  // its AVX-512 lookup.
  std::vector<const char*> args = {"bench", "--no-pci", "--no-telemetry",
                                   "--log-level=lib.eal:error", "--force-max-simd-bitwidth=512"};
  std::string how;
  // The order matters: the kernel setting is touched only when huge pages were asked for.
  const bool huge = g_huge_asked && make_huge_pages_available(&how);
  if (huge) {
    // In memory: huge pages taken anonymously as the heap grows, no hugetlbfs mount needed.
    args.push_back("--in-memory");
  } else {
    // Without huge pages the heap does not grow on demand, so 5120 MiB are set aside at the start
    // and must hold all the tables alive at one time.
    for (const char* arg : {"--no-huge", "-m", "5120", "--no-shconf"}) args.push_back(arg);
  }
  g_started = rte_eal_init(static_cast<int>(args.size()), const_cast<char**>(args.data())) >= 0;
  g_failed = !g_started;
  if (g_failed) {
    std::fprintf(stderr, "rte_eal_init failed: the reference rows are skipped\n");
    // The kernel setting may already have been raised for this start, so it is put back at once.
    restore_overcommit();
    return false;
  }
  if (huge) {
    // Each table's header gives the page size its structures got.
    g_memory_note = "rte_lpm6 and rte_fib6 in DPDK memory on huge pages (" + how + ")";
  } else if (g_huge_asked) {
    g_memory_note =
        "rte_lpm6 and rte_fib6 on 4 KiB pages: huge pages were asked for but none could be had "
        "(no root to allow surplus pages, none reserved)";
  }
  return true;
}

void reference_stop() {
  // DPDK gives up its memory first, and the kernel's allowance for surplus pages is lowered
  // afterwards.
  if (g_started) rte_eal_cleanup();
  g_started = false;
  restore_overcommit();
}

std::unique_ptr<reference_table> reference_lpm6(const std::vector<prefix6>& table) {
  return build<lpm6_table>(table);
}
std::unique_ptr<reference_table> reference_fib6(const std::vector<prefix6>& table) {
  return build<fib6_table>(table);
}

#else

// The build without DPDK keeps the same entry points, so callers need no conditional code and only
// have to handle false and null.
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
