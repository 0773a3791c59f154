// The exported reader-lock operations.  Unlike the internal bracket they report the platform's
// answer, so a caller can tell a refused acquisition; both log why the platform refused.
#include "core/reader_lock.h"

#include <errno.h>
#include <morva/morva.h>
#include <stdio.h>

#include <atomic>

#include "core/lib_priv.h"
#include "core/logging.h"
#include "platform/lock/rwlock.h"

namespace {

// Reasons already logged since the start-up counted in `logged_for`.
std::atomic<uint32_t> logged_reasons{0};
std::atomic<uint32_t> logged_for{0};

// Bit of a reason logged once per start-up; 0 for one logged every time or never.
uint32_t once_bit(int error) {
  switch (error) {
    case EAGAIN:
      return 1;
    case EOWNERDEAD:
      return 2;
    case ESTALE:
      return 4;
    default:
      return 0;
  }
}

bool first_time(uint32_t bit) {
  const uint32_t startups = morva_startups.load(std::memory_order_relaxed);
  if (logged_for.exchange(startups) != startups) logged_reasons.store(0);
  return (logged_reasons.fetch_or(bit) & bit) == 0;
}

}  // namespace

void morva_note_lock_refusal(int error) {
  const uint32_t bit = once_bit(error);
  const bool log = error == ECANCELED || (bit != 0 && first_time(bit));
  if (!log) {
    errno = error;
    return;
  }
  char text[200];
  switch (error) {
    case EAGAIN:
      snprintf(text, sizeof text, "all %u reader slots are taken; reading without the lock",
               tsp_lock_slot_count(morva_clt.lock));
      break;
    case EOWNERDEAD:
      snprintf(text, sizeof text,
               "the RIB server died while writing; what it changed may be half done until a new "
               "server runs and this process starts up again");
      break;
    case ESTALE:
      snprintf(text, sizeof text,
               "the RIB server stopped or was restarted; this process reads the old RIB until it "
               "starts up again");
      break;
    default:
      snprintf(text, sizeof text,
               "the RIB server stopped waiting for this thread's read hold and wrote during it");
      break;
  }
  morva_log_msg(&msg_error_MORVA_RDLOCK_REFUSED, text);
  errno = error;
}

namespace {

// A refusal's answer, out of the way of the granted path, which then keeps nothing across a call.
[[gnu::cold, gnu::noinline]] int morva_refused() {
  morva_note_lock_refusal(errno);
  return 0;
}

}  // namespace

extern "C" {

MORVA_API int morva_acquire_rdlock(void) {
  if (morva_clt.no_lock) return 1;
  if (tsp_lock_acquire_rdlock_fast(morva_clt.lock)) [[likely]]
    return 1;
  return morva_refused();
}

MORVA_API int morva_release_rdlock(void) {
  if (morva_clt.no_lock) return 1;
  if (tsp_lock_release_rdlock_fast(morva_clt.lock)) [[likely]]
    return 1;
  return morva_refused();
}

MORVA_API int morva_acquire_rdlock_inline(void) {
  return morva_acquire_rdlock();
}

MORVA_API int morva_release_rdlock_inline(void) {
  return morva_release_rdlock();
}

// Before start-up there is no lock to hold, and nothing a caller reads can change under it yet.
MORVA_API int morva_have_rdlock_inline(void) {
  if (morva_clt.no_lock || !morva_clt.lock) return 1;
  return tsp_lock_have_rdlock(morva_clt.lock) ? 1 : 0;
}

}  // extern "C"
