/*
 * Holds the process-wide test state that the transport consults and records into, plus the
 * controls through which tests set and read it. A send is counted first, then asks for an injected
 * fault, then has its outcome captured, and counts as accepted only if the result is 0. Counters
 * and switches are atomics, while captured messages and fault details share one mutex. Each fault
 * pairs an armed flag, read without the lock, with details checked again under it.
 */
#include "platform/transport/transport_hooks.h"

#include <time.h>

#include <atomic>
#include <mutex>

#include "platform/testing/platform_test.h"

namespace morva::platform::transport {
namespace {

constexpr int kDefaultMessageTimeoutMs = 5000;

// While armed, skip is used up first, then times: with skip 1 and times 2, the first send passes,
// the next two take the fault and later ones pass again.
struct SendFault {
  int result = 0;
  int error = 0;
  uint32_t skip = 0;
  uint32_t times = 0;
};

struct Hooks {
  std::atomic<uint64_t> sends{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> drops{0};
  std::atomic<uint64_t> vdc_queries{0};
  std::atomic<int> capture{0};  // a platform_test::Capture value
  std::atomic<bool> send_fault_armed{false};
  std::atomic<bool> options_fault_armed{false};
  std::atomic<bool> vdc_inactive{false};
  std::atomic<int> message_timeout_ms{kDefaultMessageTimeoutMs};
  std::mutex lock;  // guards everything below
  std::vector<platform_test::CapturedMessage> messages;
  SendFault send_fault;
  int options_error = 0;
  uint32_t options_times = 0;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace

void hooks_count_send() {
  hooks().sends.fetch_add(1, std::memory_order_relaxed);
}
void hooks_count_accepted() {
  hooks().accepted.fetch_add(1, std::memory_order_relaxed);
}
void hooks_count_drop() {
  hooks().drops.fetch_add(1, std::memory_order_relaxed);
}
void hooks_count_vdc_query() {
  hooks().vdc_queries.fetch_add(1, std::memory_order_relaxed);
}

bool hooks_capture_only() {
  return hooks().capture.load(std::memory_order_acquire) ==
         int(platform_test::Capture::record_without_server);
}

void hooks_capture(uint32_t handle, const mts_address& dest, uint32_t opcode, const iovec* pieces,
                   int count, int result, int error) {
  Hooks& h = hooks();
  if (h.capture.load(std::memory_order_acquire) == int(platform_test::Capture::off)) return;
  platform_test::CapturedMessage m{handle, dest, opcode, {}, result, error};
  for (int i = 0; i < count; ++i) {
    const auto* p = static_cast<const uint8_t*>(pieces[i].iov_base);
    m.bytes.insert(m.bytes.end(), p, p + pieces[i].iov_len);
  }
  // The bytes were copied before locking, so concurrent senders wait only for the append; messages
  // are therefore stored in the order they get the lock.
  std::lock_guard guard(h.lock);
  h.messages.push_back(std::move(m));
}

bool hooks_send_fault(int* result, int* error) {
  Hooks& h = hooks();
  if (!h.send_fault_armed.load(std::memory_order_acquire)) return false;
  std::lock_guard guard(h.lock);
  SendFault& f = h.send_fault;
  // Another thread may have used the last fault since the flag was read; without this check the
  // unsigned count would wrap below zero.
  if (f.times == 0) return false;
  if (f.skip > 0) {
    --f.skip;
    return false;
  }
  if (--f.times == 0) h.send_fault_armed.store(false, std::memory_order_release);
  *result = f.result;
  *error = f.error;
  return true;
}

bool hooks_options_set_fault(int* error) {
  Hooks& h = hooks();
  if (!h.options_fault_armed.load(std::memory_order_acquire)) return false;
  std::lock_guard guard(h.lock);
  if (h.options_times == 0) return false;
  if (--h.options_times == 0) h.options_fault_armed.store(false, std::memory_order_release);
  *error = h.options_error;
  return true;
}

int hooks_message_timeout_ms() {
  return hooks().message_timeout_ms.load(std::memory_order_relaxed);
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345.
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t message_deadline_ms() {
  return now_ms() + hooks_message_timeout_ms();
}

bool hooks_vdc_inactive() {
  return hooks().vdc_inactive.load(std::memory_order_acquire);
}

}  // namespace morva::platform::transport

namespace morva::platform_test {

using platform::transport::hooks;

uint64_t mts_send_count() {
  return hooks().sends.load();
}
uint64_t mts_accepted_count() {
  return hooks().accepted.load();
}
uint64_t mts_drop_count() {
  return hooks().drops.load();
}
uint64_t vdc_query_count() {
  return hooks().vdc_queries.load();
}

void capture_messages(Capture mode) {
  hooks().capture.store(int(mode));
}

// Returns a copy made under the lock, so the caller can read it while sends go on appending.
std::vector<CapturedMessage> captured_messages() {
  std::lock_guard guard(hooks().lock);
  return hooks().messages;
}

void clear_captured_messages() {
  std::lock_guard guard(hooks().lock);
  hooks().messages.clear();
}

// Replaces any fault still pending; times 0 disarms. The flag is stored after the details and
// under the same lock, so a send that sees it set finds them complete.
void fail_mts_send(int result, int error, uint32_t times, uint32_t after) {
  auto& h = hooks();
  std::lock_guard guard(h.lock);
  h.send_fault = {result, error, after, times};
  h.send_fault_armed.store(times > 0);
}

void set_vdc_active(bool active) {
  hooks().vdc_inactive.store(!active);
}

void fail_mts_options_set(int error, uint32_t times) {
  auto& h = hooks();
  std::lock_guard guard(h.lock);
  h.options_error = error;
  h.options_times = times;
  h.options_fault_armed.store(times > 0);
}

void set_mts_message_timeout_ms(int ms) {
  hooks().message_timeout_ms.store(ms);
}

// The lock covers the messages and fault details, but counting takes no lock, so a send running
// alongside may leave a counter above zero.
void reset_transport() {
  auto& h = hooks();
  std::lock_guard guard(h.lock);
  h.sends = 0;
  h.accepted = 0;
  h.drops = 0;
  h.vdc_queries = 0;
  h.capture = int(Capture::off);
  h.messages.clear();
  h.send_fault = {};
  h.send_fault_armed = false;
  h.options_error = 0;
  h.options_times = 0;
  h.options_fault_armed = false;
  h.vdc_inactive = false;
  h.message_timeout_ms = platform::transport::kDefaultMessageTimeoutMs;
}

}  // namespace morva::platform_test
