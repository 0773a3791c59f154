/*
 * Writes printf-style lines to standard error and limits how many less urgent ones appear per
 * second.
 */
#include "fib/fib_log.h"

#include <syslog.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace morva::fib {
namespace {

constexpr int kLinesPerSecond = 10;

}  // namespace

void fib_log(int priority, const char* format, ...) {
  static std::chrono::steady_clock::time_point window;
  static int written = 0;
  static unsigned long suppressed = 0;
  const auto now = std::chrono::steady_clock::now();
  // Syslog priorities fall as urgency rises, so LOG_ERR and worse bypass the limit.
  if (priority > LOG_ERR) {
    if (now - window >= std::chrono::seconds(1)) {
      // Reported by the first limited line after the window: of 25 in a burst, 10 appear and 15
      // are counted.
      if (suppressed != 0) {
        std::fprintf(stderr, "morva-fib: %lu similar lines suppressed\n", suppressed);
      }
      window = now;
      written = 0;
      suppressed = 0;
    }
    if (++written > kLinesPerSecond) {
      ++suppressed;
      return;
    }
  }
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "morva-fib: %s\n", line);
}

}  // namespace morva::fib
