/*
 * Gives the process a VDC number, runtime directory, gate semaphore and lock, and runs a store on
 * top of them. The first open() makes the claim, which is kept in one static record shared by all
 * IsolatedRib objects and given back by an exit handler. Later opens reuse it, so what changes
 * from one open to the next is the store's content and the gate's count. The builders turn text
 * into binary addresses and prefixes before they call the store, so malformed input returns null
 * without touching the RIB.
 */
#include "store/isolated_rib.h"

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include "platform/sys/settings.h"
#include "store/platform_owner.h"

namespace morva::store {
namespace {

constexpr char kGatePrefix[] = "/morva-api";
constexpr uint32_t kFirstVdc = 100;
constexpr uint32_t kLastVdc = 999;

std::string gate_name_for(uint32_t vdc) {
  // The longest name is 10 characters of prefix, a dash and three digits: 14, or 15 with the
  // terminator.
  char name[16];
  std::snprintf(name, sizeof name, "%s-%03u", kGatePrefix, vdc);
  return name;
}

// What this process holds for the whole of its life.
struct ProcessClaim {
  uint32_t vdc = 0;
  std::string rundir;
  std::string gate;
  sem_t* sem = nullptr;
  // The lock segment lives as long as the claim: the library creates its lock handle once per
  // process and keeps it across start-ups.
  morva_lock_handle lock = nullptr;
};

// The record is built on first use, which happens before release_claim() is registered with
// atexit. Exit handlers run in reverse order, so the record still exists when release_claim()
// reads it.
ProcessClaim& claim() {
  static ProcessClaim c;
  return c;
}

// The lock goes before the semaphore is unlinked: unlinking frees the VDC number, and another
// process that then claims it must not meet this one's lock segment.
void release_claim() {
  ProcessClaim& c = claim();
  if (c.lock != nullptr) {
    owner::lock_remove(c.lock);
    c.lock = nullptr;
  }
  if (c.sem != nullptr) {
    sem_close(c.sem);
    sem_unlink(c.gate.c_str());
    c.sem = nullptr;
  }
  if (!c.rundir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(c.rundir, ignored);
  }
}

// Another process owns a VDC exactly when its semaphore exists, so creating the semaphore
// exclusively is the claim.  The gate semaphore starts at 0: closed, as the server leaves it.
bool claim_vdc(ProcessClaim* c) {
  // Mixing in the process id gives processes started within the same second different sequences of
  // numbers.
  std::mt19937 random(static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(time(nullptr)));
  std::uniform_int_distribution<uint32_t> pick(kFirstVdc, kLastVdc);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const uint32_t vdc = pick(random);
    const std::string gate = gate_name_for(vdc);
    sem_t* sem = sem_open(gate.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (sem != SEM_FAILED) {
      c->vdc = vdc;
      c->gate = gate;
      c->sem = sem;
      return true;
    }
    // EEXIST means the number is taken and EINTR that the call was interrupted; both lead to a new
    // draw. Other errors would not go away with another number, so they end the search with errno
    // as sem_open left it.
    if (errno != EEXIST && errno != EINTR) return false;
  }
  errno = EADDRINUSE;
  return false;
}

bool claim_process_vdc() {
  static std::once_flag once;
  static bool claimed = false;
  static int saved_errno = 0;
  // The body runs once, even when it fails, so a failed claim is final for the process. The saved
  // errno lets later calls report the same cause.
  std::call_once(once, [] {
    ProcessClaim& c = claim();
    char dir[] = "/tmp/morva-test-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      saved_errno = errno;
      return;
    }
    c.rundir = dir;
    if (!claim_vdc(&c)) {
      // errno is saved before the clean-up, which may overwrite it. The directory is removed here
      // because no exit handler is registered yet.
      saved_errno = errno;
      std::error_code ignored;
      std::filesystem::remove_all(c.rundir, ignored);
      c.rundir.clear();
      return;
    }
    platform::set_vdc_number(c.vdc);
    platform::set_runtime_base(c.rundir);
    c.lock = owner::lock_create();
    // Registered before the lock is checked, so that the semaphore and directory are released at
    // exit even when the lock could not be created.
    std::atexit(release_claim);
    if (c.lock == nullptr) {
      saved_errno = errno;
      return;
    }
    claimed = true;
  });
  if (!claimed) errno = saved_errno;
  return claimed;
}

// Each successful sem_trywait takes one post, so after three posts the loop runs three times and
// leaves the count at 0. It does not block.
void clear_gate(sem_t* sem) {
  while (sem_trywait(sem) == 0) {
  }
}

}  // namespace

bool IsolatedRib::open(const StoreConfig& config) {
  if (is_open()) return true;
  if (!claim_process_vdc()) return false;
  // Set again on each open, so that a change made to these settings since the last one does not
  // carry over.
  platform::set_vdc_number(claim().vdc);
  platform::set_runtime_base(claim().rundir);
  clear_gate(claim().sem);
  StoreConfig with_lock = config;
  with_lock.lock = claim().lock;
  if (!store_.create(with_lock)) return false;
  if (store_.add_table(kDefaultTableId, kDefaultVrfName, kDefaultTableName) == nullptr) {
    // destroy() may change errno, so the cause is kept across it. ENOMEM stands in when
    // add_table() left errno at 0.
    const int saved = errno;
    store_.destroy();
    errno = saved ? saved : ENOMEM;
    return false;
  }
  return true;
}

void IsolatedRib::close() {
  if (!is_open()) return;
  store_.destroy();
  if (claim().sem != nullptr) clear_gate(claim().sem);
}

bool IsolatedRib::post_gate() {
  const std::string& gate = gate_name();
  if (gate.empty()) return false;
  // Without O_EXCL this opens the semaphore the claim already created; the initial value 0 applies
  // only if it has to be created. Each call adds one post, which stays until a waiter or
  // clear_gate() takes it.
  sem_t* sem = sem_open(gate.c_str(), O_CREAT, 0600, 0);
  if (sem == SEM_FAILED) return false;
  const bool posted = sem_post(sem) == 0;
  sem_close(sem);
  return posted;
}

uint32_t IsolatedRib::vdc() const {
  return claim().vdc;
}
const std::string& IsolatedRib::rundir() const {
  return claim().rundir;
}
const std::string& IsolatedRib::gate_name() const {
  return claim().gate;
}

morva_tib* IsolatedRib::add_table(uint32_t table_id, const char* table_name, const char* vrf_name) {
  // The store takes the VRF name before the table name, the reverse of this method.
  return store_.add_table(table_id, vrf_name, table_name);
}

morva_pib* IsolatedRib::add_client(const char* name, uint32_t client_type, uint32_t flags) {
  return store_.add_client(name, client_type, flags);
}

morva_rte* IsolatedRib::add_route(morva_tib* tib, const char* prefix) {
  Prefix parsed;
  if (!parse_prefix(prefix, &parsed)) return nullptr;
  return store_.add_route(tib, parsed);
}

morva_nh* IsolatedRib::add_path(morva_rte* rte, morva_pib* pib, const char* gateway, uint32_t iod,
                                uint8_t distance, uint32_t metric, uint16_t flags) {
  PathSpec spec;
  // A null gateway is accepted and leaves the default in the spec; only text that fails to parse
  // is refused.
  if (gateway != nullptr && !parse_address(gateway, spec.gateway)) return nullptr;
  spec.iod = iod;
  spec.distance = distance;
  spec.metric = metric;
  spec.flags = flags;
  return store_.add_path(rte, pib, spec);
}

morva_nh* IsolatedRib::add_recursive_path(morva_rte* rte, morva_pib* pib, const char* rnh_addr,
                                          uint32_t rnh_table, uint8_t distance, uint32_t metric,
                                          uint16_t flags) {
  PathSpec spec;
  if (!parse_address(rnh_addr, spec.rnh_addr)) return nullptr;
  // Held from the lookup to the end of add_path(), so that the entry, which may have no users yet,
  // cannot be pruned in between. The store's methods take guards of their own inside this one, so
  // guards have to nest.
  Store::WriteGuard guard(store_);
  spec.rnh_entry = store_.rnh_entry_for(rnh_table, spec.rnh_addr);
  if (spec.rnh_entry == nullptr) return nullptr;
  spec.distance = distance;
  spec.metric = metric;
  spec.flags = flags;
  return store_.add_path(rte, pib, spec);
}

morva_resolution* IsolatedRib::resolve(const char* rnh_addr, const char* fwd_addr, uint32_t iod,
                                       uint32_t table) {
  uint8_t rnh[MORVA_IPV6_LEN];
  uint8_t fwd[MORVA_IPV6_LEN];
  if (!parse_address(rnh_addr, rnh) || !parse_address(fwd_addr, fwd)) return nullptr;
  Store::WriteGuard guard(store_);
  // When no entry can be found or made, the null goes straight to the store's resolve(), which
  // returns null for it.
  return store_.resolve(store_.rnh_entry_for(table, rnh), fwd, iod);
}

}  // namespace morva::store
