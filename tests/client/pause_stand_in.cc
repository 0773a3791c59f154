/*
 * Defines usleep for the program and sorts calls by length. A call of 10000 microseconds is
 * counted, checked against the scheduler bracket and passed to the observer without sleeping; any
 * other length is counted apart and slept through nanosleep. The counters are atomic, the observer
 * is guarded by a mutex, and reset_pauses clears the former and replaces the latter.
 */
#include "client/pause_stand_in.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/testing/platform_test.h"

namespace {

constexpr useconds_t kRegistrationPauseUs = 10000;

std::atomic<uint32_t> g_pauses{0};
std::atomic<uint32_t> g_other{0};
std::atomic<uint32_t> g_bracketed{0};
std::mutex g_observer_mutex;
std::function<void(uint32_t)> g_observer;

}  // namespace

namespace morva::test {

uint32_t registration_pauses() {
  return g_pauses.load();
}
uint32_t other_sleeps() {
  return g_other.load();
}
uint32_t bracketed_pauses() {
  return g_bracketed.load();
}

void reset_pauses(std::function<void(uint32_t)> observer) {
  std::lock_guard<std::mutex> lock(g_observer_mutex);
  g_pauses = 0;
  g_other = 0;
  g_bracketed = 0;
  g_observer = std::move(observer);
}

}  // namespace morva::test

extern "C" int usleep(useconds_t us) {
  if (us != kRegistrationPauseUs) {
    ++g_other;
    const timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    return nanosleep(&ts, nullptr);
  }
  // The server thread is idle while the registration pauses, so an open bracket is this one.
  const auto sched = morva::platform_test::sched_counts();
  if (sched.before_yield == sched.after_yield + 1) ++g_bracketed;
  const uint32_t n = ++g_pauses;
  std::function<void(uint32_t)> observer;
  {
    // Copied under the lock but called outside it, so an observer may call reset_pauses without
    // deadlocking.
    std::lock_guard<std::mutex> lock(g_observer_mutex);
    observer = g_observer;
  }
  if (observer) observer(n);
  return 0;
}
