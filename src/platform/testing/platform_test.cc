/*
 * Passes the test interface's calls on to hooks inside the platform services, and copies what they
 * report into the structs of the public header. The state kept here is the lock event log: a ring
 * of letters and a running total, filled without a lock. reset() runs one reset per group in turn,
 * some defined here and others beside their service.
 */
#include "platform/testing/platform_test.h"

#include <atomic>
#include <cstdio>

#include "platform/hash/loadshare_hash.h"
#include "platform/intf/im.h"
#include "platform/ipv4/tarn.h"
#include "platform/log/debug_switch.h"
#include "platform/log/log_store.h"
#include "platform/log/syslog_sinks.h"
#include "platform/log/rate_limit.h"
#include "platform/log/syslog.h"
#include "platform/sched/sched.h"
#include "platform/sys/sysmgr_test.h"

namespace morva::platform_test {

// @@section logging
namespace {
void reset_logging() {
  platform::log_store_clear();
  platform::log_set_system_output(true);
  platform::rate_limit_reset();
  platform::debug_switches_reset();
  sdwrap_sys_facility = syslog_default_facility();
}
}  // namespace

std::vector<log_line> log_lines() {
  std::vector<log_line> out;
  for (const auto& line : platform::log_store_lines()) {
    // The enumerator's value itself becomes the letter, so log_kind's values have to be the
    // letters the header promises.
    out.push_back({static_cast<char>(line.kind), line.severity, line.text});
  }
  return out;
}
void clear_log_lines() {
  platform::log_store_clear();
}
size_t message_line_count() {
  return platform::log_store_count(platform::log_kind::message);
}
size_t traceback_count() {
  return platform::log_store_count(platform::log_kind::traceback);
}
size_t debug_line_count() {
  return platform::log_store_count(platform::log_kind::debug);
}
void set_system_log(bool on) {
  platform::log_set_system_output(on);
}

rate_limit_stats rate_limit_counts() {
  platform::rate_limit_stats s = platform::rate_limit_counts();
  // The two structs share a name but are separate types, filled by position: the order here must
  // follow the header's fields.
  return {s.asked, s.passed, s.dropped, s.last_msg};
}
void force_rate_limit_answer(int answer) {
  platform::rate_limit_force(true, answer);
}
void clear_rate_limit_answer() {
  platform::rate_limit_force(false, 0);
}
void freeze_rate_limit_clock(int64_t now_ns) {
  platform::rate_limit_freeze_clock(true, now_ns);
}

// Each service's reset of its own test state, defined beside the service.
void reset_transport();
void reset_shared_memory();
void reset_lock();

// @@section system
namespace {

constexpr size_t kLockEventsKept = 256;
std::atomic<char> lock_event_ring[kLockEventsKept];
// Events since the last clear, not a ring position: it keeps growing past the ring's size, and
// both the slot to write and the oldest letter to read are worked out from it.
std::atomic<size_t> lock_event_total{0};

void reset_system() {
  platform::sysmgr_reset();
  platform::sched_reset();
  platform::tarn_reset();
  clear_lock_events();
}

}  // namespace

void fail_getrlimit(int err) {
  platform::sysmgr_fail_getrlimit(err);
}
void answer_getrlimit(uint64_t soft, uint64_t hard) {
  platform::sysmgr_answer_getrlimit(true, soft, hard);
}
void apply_setrlimit(bool on) {
  platform::sysmgr_apply_setrlimit(on);
}
setrlimit_call last_setrlimit() {
  platform::setrlimit_call c = platform::sysmgr_last_setrlimit();
  return {c.resource, c.soft, c.hard};
}
uint64_t setrlimit_calls() {
  return platform::sysmgr_setrlimit_calls();
}
void freeze_mclock(uint64_t now_ns) {
  platform::sysmgr_freeze_clock(true, now_ns);
}
sched_stats sched_counts() {
  platform::sched_counts c = platform::sched_get_counts();
  return {c.before_yield, c.after_yield, c.should_yield_asked, c.yields};
}
void sched_yield_every(uint32_t every) {
  platform::sched_set_yield_every(every);
}

void record_lock_event(char what) {
  // Each caller gets its own index, so threads need no lock to record. The 257th event has index
  // 256, which lands in slot 0 over the oldest letter. The total rises before the letter is
  // stored, so a complete log needs the recording threads to have finished.
  size_t at = lock_event_total.fetch_add(1, std::memory_order_relaxed);
  lock_event_ring[at % kLockEventsKept].store(what, std::memory_order_relaxed);
}
std::string lock_events() {
  size_t total = lock_event_total.load();
  // With 300 events the oldest kept is number 44; the loop then reads slots 44 to 255 and goes on
  // with 0 to 43.
  size_t first = total > kLockEventsKept ? total - kLockEventsKept : 0;
  std::string out;
  for (size_t i = first; i < total; ++i) out += lock_event_ring[i % kLockEventsKept].load();
  return out;
}
void clear_lock_events() {
  // The old letters may stay in the ring, since lock_events() reads no index at or beyond the
  // total.
  lock_event_total.store(0);
}
tarn_stats tarn_counts() {
  platform::tarn_counts c = platform::tarn_get_counts();
  return {c.acquires, c.releases};
}

// @@section interfaces and hash
namespace {

void mark_interface(uint32_t iod, im_kind kind) {
  char name[IM_NAME_BYTES];
  // Interface 7 is named "test7"; snprintf cuts a name that would not fit and still terminates it.
  std::snprintf(name, sizeof name, "test%u", iod);
  im_register_interface(iod, name, kind);
}

void reset_interfaces_and_hash() {
  platform::im_reset();
  platform::loadshare_hash_force(false, 0);
}

}  // namespace

void mark_interface_null(uint32_t iod) {
  mark_interface(iod, IM_KIND_NULL);
}
void mark_interface_p2p(uint32_t iod) {
  mark_interface(iod, IM_KIND_P2P);
}
void mark_interface_plain(uint32_t iod) {
  mark_interface(iod, IM_KIND_BROADCAST);
}
void force_hash_answer(int answer) {
  platform::loadshare_hash_force(true, answer);
}
void clear_hash_answer() {
  platform::loadshare_hash_force(false, 0);
}

// Each service registers its own reset here as it is added.
void reset() {
  // @@section resets
  reset_logging();
  // The resets share no common lock, so threads still using the platform can meet some services
  // reset and others not.
  reset_transport();
  reset_system();
  reset_interfaces_and_hash();
  reset_shared_memory();
  reset_lock();
}

}  // namespace morva::platform_test
