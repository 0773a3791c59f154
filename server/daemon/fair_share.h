// Fair shares of the server among local processes: how many connections each may hold, how many
// requests a second it is served, how many log lines its requests may cause.  One process that
// floods the server then slows down only itself.
//
// Used on the serving thread only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace morva::server {

struct Limits {
  uint32_t connections = 1024;             // open connections in all
  uint32_t connections_per_process = 64;   // of them, held by one process
  size_t queued_bytes = 0;                 // unwritten bytes for one connection; 0: the default
  uint32_t requests_per_second = 5000;     // whole messages served to one process, burst as many
  uint32_t log_lines_per_second = 10;      // catalogue lines one process's requests may cause
};

// A bucket of `rate` tokens a second holding at most `rate` (burst = one second's worth).
class TokenBucket {
 public:
  void set_rate(uint32_t rate, uint64_t now_ms);
  bool take(uint64_t now_ms);
  // Milliseconds until a token is there (0: now).
  uint64_t wait_ms(uint64_t now_ms);

 private:
  void refill(uint64_t now_ms);
  uint32_t rate_ = 0;
  uint64_t tokens_milli_ = 0;  // thousandths of a token, so that slow rates refill smoothly
  uint64_t refilled_at_ = 0;
};

struct ProcessShare {
  uint32_t connections = 0;
  TokenBucket requests;
  TokenBucket log_lines;
  uint64_t lines_suppressed = 0;  // since the last summary line
};

class FairShares {
 public:
  void configure(const Limits& limits) { limits_ = limits; }
  const Limits& limits() const { return limits_; }

  // The share of the process, made on first use.
  ProcessShare& of(pid_t pid, uint64_t now_ms);
  // A connection of the process has closed; its share goes with its last connection.
  void connection_closed(pid_t pid);

  // The process whose request (or connection) the server is handling now; 0 for none.
  void set_current(pid_t pid) { current_ = pid; }
  // Whether a catalogue line caused by the current process may be written; counts the ones that
  // may not.
  bool line_allowed(uint64_t now_ms);
  // One line per process whose lines were suppressed since the last call.
  void log_suppressed();

 private:
  Limits limits_;
  std::unordered_map<pid_t, ProcessShare> shares_;
  pid_t current_ = 0;
};

// The server's shares, for code that logs on behalf of a client (the request handlers); null
// outside a running server.
FairShares* current_fair_shares();
void set_current_fair_shares(FairShares* shares);

// Whether a catalogue line the current request causes may be written now.
bool client_line_allowed();

}  // namespace morva::server
