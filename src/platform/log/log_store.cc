/*
 * Keeps the latest 64 lines in a mutex-guarded ring, along with totals per kind. One running count
 * gives both the slot to write and the oldest line still held. The totals go on counting after
 * their lines are overwritten.
 */
#include "platform/log/log_store.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

namespace morva::platform {
namespace {

struct LogStore {
  std::mutex lock;
  std::array<stored_log_line, kLogLinesKept> ring;
  size_t next = 0;  // total lines appended since the last clear
  size_t counts[3] = {0, 0, 0};
};

LogStore& store() {
  static LogStore s;
  return s;
}

size_t kind_index(log_kind kind) {
  switch (kind) {
    case log_kind::message:
      return 0;
    case log_kind::traceback:
      return 1;
    case log_kind::debug:
      return 2;
  }
  return 0;
}

}  // namespace

void log_store_append(log_kind kind, int severity, const char* text) {
  LogStore& s = store();
  std::lock_guard guard(s.lock);
  stored_log_line& slot = s.ring[s.next % kLogLinesKept];
  slot.kind = kind;
  slot.severity = severity;
  slot.text = text;
  ++s.next;
  ++s.counts[kind_index(kind)];
}

std::vector<stored_log_line> log_store_lines() {
  LogStore& s = store();
  std::lock_guard guard(s.lock);
  std::vector<stored_log_line> out;
  size_t first = s.next > kLogLinesKept ? s.next - kLogLinesKept : 0;
  for (size_t i = first; i < s.next; ++i) out.push_back(s.ring[i % kLogLinesKept]);
  return out;
}

void log_store_clear() {
  LogStore& s = store();
  std::lock_guard guard(s.lock);
  // Old text stays in the ring but is out of reach, since readers stop at `next`.
  s.next = 0;
  for (size_t& c : s.counts) c = 0;
}

size_t log_store_count(log_kind kind) {
  LogStore& s = store();
  std::lock_guard guard(s.lock);
  return s.counts[kind_index(kind)];
}

}  // namespace morva::platform
