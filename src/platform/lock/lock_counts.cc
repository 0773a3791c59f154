#include "platform/lock/lock_counts.h"

#include <morva/layout.h>

#include <atomic>

#include "platform/lock/rwlock_holds.h"
#include "platform/log/syslog.h"
#include "platform/testing/platform_test.h"

namespace morva::platform::lock {

// Off until a test resets the test interface: the log is one line that every reading thread would
// write, which would cost a real program's readers their scaling across cores.
constinit std::atomic<bool> event_log_on{false};

void set_event_log(bool on) {
  event_log_on.store(on);
  // The inline read paths see the log's state in the lock's generation word.
  if (on)
    the_lock.generation.fetch_or(kLogging);
  else
    the_lock.generation.fetch_and(~kLogging);
}

void shm_lock_log_refusal() {
  vess_syslog(3, "lock segment \"%s\" refused: its format is not 0x%08x", MORVA_LOCK_SEGMENT_NAME,
              MORVA_LOCK_FORMAT);
}

}  // namespace morva::platform::lock

namespace morva::platform_test {

using platform::hot_count;
using platform::hot_counted;

lock_stats lock_counts() {
  return {hot_counted(hot_count::lock_read_acquire),  hot_counted(hot_count::lock_read_release),
          hot_counted(hot_count::lock_have),          hot_counted(hot_count::lock_write_acquire),
          hot_counted(hot_count::lock_write_release), hot_counted(hot_count::lock_reclaim),
          hot_counted(hot_count::lock_eviction)};
}

void log_rwlock_events(bool on) {
  platform::lock::set_event_log(on);
}

void reset_lock() {
  platform::clear_hot_counts(hot_count::lock_read_acquire, hot_count::lock_eviction);
  platform::lock::set_event_log(true);
}

}  // namespace morva::platform_test
