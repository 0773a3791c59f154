// The platform layer's one test interface: counters, the message capture and fault injection.
// Tests observe and steer the platform only through this header.  Every knob is process-wide
// and reset by morva_platform_test_reset().
#pragma once

#include <morva/catalogue.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/transport/mts.h"

namespace morva::platform_test {

// Returns every counter, capture and injected fault to its initial state.
void reset();

// @@section logging (syslog, rate limiter, traceback, debug, command line)

// One line the syslog or debug service wrote: 'M' a catalogue line (vess_syslog), 'T' a
// traceback, 'D' a debug line (buginf_func).
struct log_line {
  char kind;
  int severity;
  std::string text;
};
// The most recent lines, oldest first (at most 64), and counts since the last clear.
std::vector<log_line> log_lines();
void clear_log_lines();
size_t message_line_count();
size_t traceback_count();
size_t debug_line_count();
// Off: lines still reach the store and a terminal, but not the host's syslog.
void set_system_log(bool on);

struct rate_limit_stats {
  uint64_t asked;
  uint64_t passed;
  uint64_t dropped;
  const morva_msg_error* last_msg;
};
rate_limit_stats rate_limit_counts();
// Every later call of the rate limiter answers `answer` without touching its buckets.
void force_rate_limit_answer(int answer);
void clear_rate_limit_answer();
// The rate limiter's clock stands still at `now_ns` until unfrozen (reset unfreezes it).
void freeze_rate_limit_clock(int64_t now_ns);

// @@section transport (counters, capture, send faults, active VDC)

// Counts of calls since the last reset: every mts_send, the ones that were accepted, every
// mts_drop, every vdc_mine_active.
uint64_t mts_send_count();
uint64_t mts_accepted_count();
uint64_t mts_drop_count();
uint64_t vdc_query_count();

enum class Capture {
  off,
  // Record every well-formed message offered to mts_send, delivered as usual.
  record,
  // Record, and open endpoints without a socket: mts_open succeeds with no server listening and
  // sends on such endpoints are accepted without being delivered.
  record_without_server,
};
void capture_messages(Capture mode);

// One message as the receiving endpoint would see it (a gather send's pieces joined), with the
// outcome mts_send reported.  Refused messages are recorded too; result 0 means accepted.
struct CapturedMessage {
  uint32_t handle;
  mts_address dest;
  uint32_t opcode;
  std::vector<uint8_t> bytes;
  int result;
  int error;
};
std::vector<CapturedMessage> captured_messages();
void clear_captured_messages();

// The next `times` sends after the next `after` ones are refused with `result` (nonzero) and
// errno `error`, before any socket is touched.
void fail_mts_send(int result, int error, uint32_t times = 1, uint32_t after = 0);

// vdc_mine_active reports this VDC inactive while set.
void set_vdc_active(bool active);

// The next `times` calls of mts_options_set fail with errno `error`, changing nothing.
void fail_mts_options_set(int error, uint32_t times = 1);

// How long mts_recv waits, and mts_recv_nb allows, for the rest of a message that has begun
// (5000 ms after a reset).
void set_mts_message_timeout_ms(int ms);

// @@section shared-memory (attach faults)

// The next attach (sm_open, sm_open_dynamic, sm_open_shared) of the segment `name` fails with
// errno `error`, once.  False when too many faults are already armed.
bool fail_shm_attach(const char* name, int error);
// Calls since the last reset: attaches (whatever their outcome), sm_reopen_dynamic calls, and the
// reopens that extended a mapping.
uint64_t shm_open_count();
uint64_t shm_reopen_count();
uint64_t shm_remap_count();

// @@section lock (lock operation counts)

// Calls of the cross-process reader-writer lock since the last reset (refused calls included
// for the read side), and reader slots reclaimed from dead processes.  Every read acquisition and
// release, nested ones too, also adds 'R' / 'r' to the lock event log, the write lock 'W' / 'w'.
struct lock_stats {
  uint64_t read_acquires;
  uint64_t read_releases;
  uint64_t have_calls;
  uint64_t write_acquires;
  uint64_t write_releases;
  uint64_t reclaimed_slots;
  uint64_t evicted_holds;  // read holds a waiting writer stopped waiting for
};
lock_stats lock_counts();
// Whether the reader-writer lock adds its letters to the lock event log.  The log is one line
// that every thread writes, so the letters start off in a process and a reset switches them on:
// tests see them, programs that never use this interface pay nothing.
void log_rwlock_events(bool on);

// @@section system (getrlimit faults, VDC number)

// getrlimit fails with errno `err` (0 = no failure).
void fail_getrlimit(int err);
// getrlimit answers these limits instead of the system's.
void answer_getrlimit(uint64_t soft, uint64_t hard);
// Off: sysmgr_setrlimit records its arguments but leaves the process's limit alone.
void apply_setrlimit(bool on);
struct setrlimit_call {
  int resource;
  uint64_t soft;
  uint64_t hard;
};
setrlimit_call last_setrlimit();
uint64_t setrlimit_calls();
// brix_sys_mclock_get writes `now_ns` until reset.
void freeze_mclock(uint64_t now_ns);
struct sched_stats {
  uint64_t before_yield;
  uint64_t after_yield;
  uint64_t should_yield_asked;
  uint64_t yields;
};
sched_stats sched_counts();
// tsp_should_sched_yield answers nonzero on every `every`-th call of a thread (0 = default rule).
void sched_yield_every(uint32_t every);

// Ordered log of lock events of this process, oldest first (at most the last 256):
// 'T'/'t' IPv4 RIB read lock taken/released, 'Y' a walk yielded; the reader-lock stand-in adds
// its own letters through record_lock_event.
void record_lock_event(char what);
std::string lock_events();
void clear_lock_events();
struct tarn_stats {
  uint64_t acquires;
  uint64_t releases;
};
tarn_stats tarn_counts();

// @@section interfaces and hash (null/p2p interfaces, hash answer)

// Register the interface (named "test<iod>" if it is new) as the null interface, as
// point-to-point, or as an ordinary broadcast interface.
void mark_interface_null(uint32_t iod);
void mark_interface_p2p(uint32_t iod);
void mark_interface_plain(uint32_t iod);
// pc_fib_ipv6_loadshare_hash answers `answer` whatever it is asked, also outside 0 .. n-1.
void force_hash_answer(int answer);
void clear_hash_answer();

}  // namespace morva::platform_test
