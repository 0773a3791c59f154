#include "platform/testing/platform_test.h"

#include "platform/log/debug_switch.h"
#include "platform/log/log_store.h"
#include "platform/log/rate_limit.h"
#include "platform/log/syslog.h"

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
    out.push_back({static_cast<char>(line.kind), line.severity, line.text});
  }
  return out;
}
void clear_log_lines() { platform::log_store_clear(); }
size_t message_line_count() { return platform::log_store_count(platform::log_kind::message); }
size_t traceback_count() { return platform::log_store_count(platform::log_kind::traceback); }
size_t debug_line_count() { return platform::log_store_count(platform::log_kind::debug); }
void set_system_log(bool on) { platform::log_set_system_output(on); }

rate_limit_stats rate_limit_counts() {
  platform::rate_limit_stats s = platform::rate_limit_counts();
  return {s.asked, s.passed, s.dropped, s.last_msg};
}
void force_rate_limit_answer(int answer) { platform::rate_limit_force(true, answer); }
void clear_rate_limit_answer() { platform::rate_limit_force(false, 0); }
void freeze_rate_limit_clock(int64_t now_ns) { platform::rate_limit_freeze_clock(true, now_ns); }

// Each service's reset of its own test state, defined beside the service.
void reset_transport();

// Each service registers its own reset here as it is added.
void reset() {
  // @@section resets
  reset_logging();
  reset_transport();
}

}  // namespace morva::platform_test
