/*
 * Request and log-line budgets for each process are token buckets, refilled from the clock value
 * the caller passes in rather than by a timer. A share appears at the first lookup of its pid and
 * goes once it has neither connections nor suppressed lines to report. Log lines are charged to
 * the pid last made current; client_line_allowed finds the shares through a global pointer and
 * lets every line pass while that is null.
 */
#include "daemon/fair_share.h"

#include <algorithm>
#include <cstdio>

#include "daemon/server.h"
#include "daemon/server_log.h"

namespace morva::server {
namespace {

FairShares* running_shares = nullptr;

}  // namespace

void TokenBucket::set_rate(uint32_t rate, uint64_t now_ms) {
  rate_ = rate;
  tokens_milli_ = uint64_t{rate} * 1000;
  refilled_at_ = now_ms;
}

void TokenBucket::refill(uint64_t now_ms) {
  // A clock that stood still or stepped back adds nothing; the unsigned subtraction below would
  // otherwise wrap to a huge refill.
  if (now_ms <= refilled_at_) return;
  const uint64_t full = uint64_t{rate_} * 1000;
  // One millisecond adds rate_ thousandths of a token: at rate 10, 50 ms add 500, half a token.
  tokens_milli_ = std::min(full, tokens_milli_ + (now_ms - refilled_at_) * rate_);
  refilled_at_ = now_ms;
}

bool TokenBucket::take(uint64_t now_ms) {
  refill(now_ms);
  if (tokens_milli_ < 1000) return false;
  tokens_milli_ -= 1000;
  return true;
}

uint64_t TokenBucket::wait_ms(uint64_t now_ms) {
  refill(now_ms);
  if (tokens_milli_ >= 1000 || rate_ == 0) return 0;
  // Rounded up: at rate 3 an empty bucket gives (1000 + 2) / 3 = 334 ms, since 333 ms would bring
  // only 999 thousandths.
  return (1000 - tokens_milli_ + rate_ - 1) / rate_;
}

ProcessShare& FairShares::of(pid_t pid, uint64_t now_ms) {
  auto [it, made] = shares_.try_emplace(pid);
  if (made) {
    // Limits are read only here, so a later configure() does not reach shares that already exist.
    it->second.requests.set_rate(limits_.requests_per_second, now_ms);
    it->second.log_lines.set_rate(limits_.log_lines_per_second, now_ms);
  }
  return it->second;
}

void FairShares::connection_closed(pid_t pid) {
  auto it = shares_.find(pid);
  if (it == shares_.end()) return;
  if (it->second.connections > 0) --it->second.connections;
  // A share with unreported lines outlives its last connection; log_suppressed() reports it and
  // then erases it.
  if (it->second.connections == 0 && it->second.lines_suppressed == 0) shares_.erase(it);
}

bool FairShares::line_allowed(uint64_t now_ms) {
  if (current_ == 0) return true;
  ProcessShare& share = of(current_, now_ms);
  if (share.log_lines.take(now_ms)) return true;
  ++share.lines_suppressed;
  return false;
}

void FairShares::log_suppressed() {
  for (auto it = shares_.begin(); it != shares_.end();) {
    if (it->second.lines_suppressed != 0) {
      char who[64], what[64];
      std::snprintf(who, sizeof who, "Requests of process %d", int(it->first));
      std::snprintf(what, sizeof what, "%llu more log lines suppressed",
                    static_cast<unsigned long long>(it->second.lines_suppressed));
      morvad_log(MORE_INFO_ERROR, who, what);
      it->second.lines_suppressed = 0;
    }
    if (it->second.connections == 0) {
      it = shares_.erase(it);
    } else {
      ++it;
    }
  }
}

FairShares* current_fair_shares() {
  return running_shares;
}

void set_current_fair_shares(FairShares* shares) {
  running_shares = shares;
}

bool client_line_allowed() {
  return running_shares == nullptr || running_shares->line_allowed(server_clock_ms());
}

}  // namespace morva::server
