// The syslog rate limiter: one token bucket per message record, so that a flood of one message
// uses up only its own bucket and every other message still gets through.
#include "platform/log/rate_limit.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "platform/log/syslog.h"

namespace morva::platform {
namespace {

constexpr size_t kBuckets = 256;  // open addressing; comfortably above the catalogue's size
constexpr int64_t kRefillNs = 1'000'000'000;

struct Bucket {
  const morva_msg_error* msg;
  uint32_t tokens;
  int64_t refilled_at;  // clock reading of the last token added
};

struct RateLimiter {
  std::mutex lock;
  Bucket buckets[kBuckets];
  rate_limit_stats stats;
  bool forced = false;
  int forced_answer = 0;
  bool frozen = false;
  int64_t frozen_now = 0;
};

RateLimiter& limiter() {
  static RateLimiter r;
  return r;
}

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The record's bucket, created full on first use; null when every bucket is taken.
Bucket* find_bucket(RateLimiter& r, const morva_msg_error* msg, int64_t now) {
  size_t start = (reinterpret_cast<uintptr_t>(msg) >> 4) % kBuckets;
  for (size_t probe = 0; probe < kBuckets; ++probe) {
    Bucket& b = r.buckets[(start + probe) % kBuckets];
    if (b.msg == msg) return &b;
    if (b.msg == nullptr) {
      b = {msg, msg->word5, now};
      return &b;
    }
  }
  return nullptr;
}

bool take_token(Bucket& b, uint32_t burst, int64_t now) {
  if (now > b.refilled_at) {
    int64_t earned = (now - b.refilled_at) / kRefillNs;
    if (earned > 0) {
      b.tokens = static_cast<uint32_t>(std::min<int64_t>(burst, b.tokens + earned));
      b.refilled_at += earned * kRefillNs;
    }
  }
  if (b.tokens == 0) return false;
  --b.tokens;
  return true;
}

int decide(RateLimiter& r, const morva_msg_error* msg) {
  if (r.forced) return r.forced_answer;
  // Messages without a burst size are the ones that must never be lost.
  if (msg == nullptr || msg->word5 == 0) return 1;
  const int64_t now = r.frozen ? r.frozen_now : monotonic_ns();
  Bucket* b = find_bucket(r, msg, now);
  if (b == nullptr) return 1;
  return take_token(*b, msg->word5, now) ? 1 : 0;
}

}  // namespace

rate_limit_stats rate_limit_counts() {
  RateLimiter& r = limiter();
  std::lock_guard guard(r.lock);
  return r.stats;
}

void rate_limit_force(bool on, int answer) {
  RateLimiter& r = limiter();
  std::lock_guard guard(r.lock);
  r.forced = on;
  r.forced_answer = answer;
}

void rate_limit_freeze_clock(bool on, int64_t now_ns) {
  RateLimiter& r = limiter();
  std::lock_guard guard(r.lock);
  r.frozen = on;
  r.frozen_now = now_ns;
}

void rate_limit_reset() {
  RateLimiter& r = limiter();
  std::lock_guard guard(r.lock);
  for (Bucket& b : r.buckets) b = {};
  r.stats = {};
  r.forced = false;
  r.frozen = false;
}

}  // namespace morva::platform

extern "C" int syslog_msg_rate_limit(const morva_msg_error* msg, ...) {
  using namespace morva::platform;
  RateLimiter& r = limiter();
  std::lock_guard guard(r.lock);
  ++r.stats.asked;
  r.stats.last_msg = msg;
  const int answer = decide(r, msg);
  if (answer == 1) {
    ++r.stats.passed;
  } else {
    ++r.stats.dropped;
  }
  return answer;
}
