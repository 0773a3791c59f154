// Start-up and shut-down of a client process against the RIB server.
//
// Start-up runs its steps in a fixed order and stops at the first failure without undoing the
// earlier ones; a later call runs the whole sequence again (attachments and the lock are redone,
// so a process that starts up again after the server restarted gets the new server's RIB and
// lock together).  morva_api is written last, so a nonzero value means every field of morva_clt
// is in place.
//
// Start-up does not hang on a server that is gone: the wait at the gate lasts at most
// MORVA_INIT_TIMEOUT_MS (default 10 s; 0 waits for ever), and segments whose server has ended
// are refused.  Both are logged as SERVER_UNREACHABLE.
#include <errno.h>
#include <morva/morva.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "core/lib_priv.h"
#include "core/logging.h"
#include "platform/lock/rwlock.h"
#include "platform/shm/shm.h"
#include "platform/sched/sched.h"
#include "platform/sys/settings.h"
#include "platform/sys/file_trust.h"
#include "platform/sys/sysmgr.h"
#include "platform/tree/ravl.h"

namespace {

// Fixed arguments of the platform calls; their meaning is the platform's.
constexpr int kAttachArg0 = 0, kAttachArg1 = 1, kAttachArg2 = 17;
constexpr int kLockArg0 = 0, kLockArg1 = 9;

// A file refused as another user's names itself and what was wrong, not only the step.
void morva_log_attach_failure(const char* label, int error) {
  if (error == EPERM && *morva::platform::last_refused_path() != '\0') {
    morva_log_msg(&msg_error_MORVA_OPEN_CLIENT_SHM_ERROR, morva::platform::last_refused_path(),
                  morva::platform::last_refusal_what());
    return;
  }
  morva_log_msg(&msg_error_MORVA_OPEN_CLIENT_SHM_ERROR, label, strerror(error));
}

// A start-up that runs again attaches over the handle fields.  A handle that an earlier start-up
// attached and nobody has closed since is given back first, so that retried start-ups do not use
// up the manager's handles; the field must still hold it, or it is not ours to close.
struct morva_attachment {
  morva_shm_handle* field;
  morva_shm_handle held;  // what this library attached into `field` and has not closed, or null
};
morva_attachment morva_main_attachment{&morva_clt.shm_main, nullptr};
morva_attachment morva_notify_attachment{&morva_clt.shm_notify, nullptr};
morva_attachment morva_pib_attachment{&morva_clt.shm_pib, nullptr};

// The main segment's growth as the lock hook watches it; emptied before the handle it watches
// is closed, so the hook never reads a mapping that is gone.
sm_growth_watch morva_main_watch;

void morva_forget_main_watch() {
  morva_main_watch.published.store(nullptr, std::memory_order_relaxed);
}

void morva_release_held(morva_attachment& a) {
  if (a.field == &morva_clt.shm_main) morva_forget_main_watch();
  if (a.held && *a.field == a.held) (void)sm_close(a.held);
  a.held = nullptr;
}

bool morva_attached(morva_attachment& a, uint32_t result) {
  if (MORVA_SM_FAILED(result)) return false;
  a.held = *a.field;
  return true;
}

morva_shm_root* morva_main_root() {
  return static_cast<morva_shm_root*>(morva_shm_base(morva_clt.shm_main));
}

// Steps 5 to 9: the main segment's size and limit, then the three attachments.
int morva_attach_segments() {
  uint32_t unused = 0;
  uint32_t size = 0;
  morva_trace("API get info %s", MORVA_SHM_MAIN_NAME);
  if (MORVA_SM_FAILED(sm_get_info(MORVA_SHM_MAIN_NAME, &unused, &size))) {
    morva_log_attach_failure("SHM_MORVA_NAME SIZE", errno);
    return 0;
  }
  if (!morva_shm_as_setrlimit(size)) {
    morva_log_attach_failure("as_setrlimit ", errno);
    return 0;
  }

  morva_trace("API open %s", MORVA_SHM_MAIN_NAME);
  morva_release_held(morva_main_attachment);
  if (!morva_attached(
          morva_main_attachment,
          sm_open_dynamic(MORVA_SHM_MAIN_NAME, &morva_clt.shm_main, &morva_clt.shm_main_dyn,
                          kAttachArg0, kAttachArg1, kAttachArg2))) {
    morva_log_attach_failure("SHM_MORVA_NAME", errno);
    return 0;
  }
  (void)sm_watch_growth(morva_clt.shm_main, morva_clt.shm_main_dyn, &morva_main_watch);
  morva_trace("API open %s", MORVA_SHM_NOTIFY_NAME);
  morva_release_held(morva_notify_attachment);
  if (!morva_attached(morva_notify_attachment, sm_open(MORVA_SHM_NOTIFY_NAME, &morva_clt.shm_notify,
                                                       kAttachArg0, kAttachArg1, kAttachArg2))) {
    morva_log_attach_failure("SHM_MORVA_NOTIFY_NAME", errno);
    return 0;
  }
  morva_trace("API open %s", MORVA_SHM_PIB_NAME);
  morva_release_held(morva_pib_attachment);
  if (!morva_attached(morva_pib_attachment, sm_open(MORVA_SHM_PIB_NAME, &morva_clt.shm_pib,
                                                    kAttachArg0, kAttachArg1, kAttachArg2))) {
    morva_log_attach_failure("SHM_MORVA_PIB_NAME", errno);
    return 0;
  }
  return 1;
}

constexpr uint32_t kGateTimeoutMs = 10000;

void morva_log_unreachable(const char* why) {
  morva_log_msg(&msg_error_MORVA_SERVER_UNREACHABLE, sysmgr_get_vdc_ctxt(), why);
}

// Step 4 with a bound: the gate's wait, then the post that keeps it open for the next process.
int morva_pass_gate() {
  const uint32_t timeout_ms =
      morva::platform::setting_number("MORVA_INIT_TIMEOUT_MS", kGateTimeoutMs, 0, 86400000);
  if (timeout_ms == 0 || !morva_lib_priv.sem) {
    (void)morva_api_sem_wait();
    (void)morva_api_sem_post();
    return 1;
  }
  // On the monotonic clock, so that a step of the wall clock neither shortens nor lifts the bound.
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  tsp_before_yield();
  int rc;
  do {
    rc = sem_clockwait(morva_lib_priv.sem, CLOCK_MONOTONIC, &deadline);
  } while (rc != 0 && errno == EINTR);
  tsp_after_yield();
  if (rc != 0) {
    char why[96];
    snprintf(why, sizeof why, "its start-up gate stayed shut for %u ms", timeout_ms);
    morva_log_unreachable(why);
    return 0;
  }
  (void)morva_api_sem_post();
  return 1;
}

// Step 10 and 11: the lock of the segments just attached, its hook installed.  A lock from an
// earlier start-up may belong to a server that has since been replaced, so it is given up and
// attached again (the owner's own handle, in a process that is also the server, stays).
int morva_setup_lock() {
  if (morva_clt.lock && tsp_destroy_rwsem_lock(morva_clt.lock)) morva_clt.lock = nullptr;
  if (!morva_clt.lock) morva_clt.lock = tsp_create_rwsem_lock(kLockArg0, kLockArg1);
  if (!morva_clt.lock) return 0;
  (void)tsp_set_acquire_lock_hook(morva_clt.lock, morva_lock_hook, nullptr);
  return 1;
}

// The segments and the lock must be one server's, and that server must still run: a server that
// died leaves them behind, and a RIB it was changing may be half written.
int morva_check_server() {
  uint32_t owner = 0;
  const int alive = tsp_lock_owner_alive(morva_clt.lock, &owner);
  char why[128];
  if (alive == 0) {
    snprintf(why, sizeof why, "its process (pid %u) has ended", owner);
    morva_log_unreachable(why);
    return 0;
  }
  const uint32_t creator = morva_shm_header(morva_clt.shm_main)->creator_pid;
  if (creator != owner) {
    snprintf(why, sizeof why, "it was restarted during start-up (pid %u, then %u); try again",
             creator, owner);
    morva_log_unreachable(why);
    return 0;
  }
  return 1;
}

}  // namespace

extern "C" {

MORVA_API int morva_api_init(void) {
  if (morva_api) return 1;
  morva_trace("API init");
  if (!morva_api_sem_open()) return 0;

  morva_trace("API wait");
  if (!morva_pass_gate()) return 0;

  if (!morva_attach_segments()) return 0;
  if (!morva_setup_lock()) return 0;
  if (!morva_check_server()) return 0;

  morva_clt.pib_root = static_cast<morva_pib_root*>(morva_shm_base(morva_clt.shm_pib));
  morva_shm_root* root = morva_main_root();
  (void)ravl_replicate_head_node(&root->tib_tree_head, &morva_clt.tib_head, morva_tib_ravl_compare);
  morva_clt.tib_tree = &morva_clt.tib_head;
  morva_clt.loadshare_params = &root->ls_mode;
  morva_clt.no_lock = 0;
  morva_startups.fetch_add(1, std::memory_order_relaxed);
  // Release order: a thread that sees morva_api set also sees every field written above.
  __atomic_store_n(&morva_api, morva_ptr_link(morva_clt.pib_root), __ATOMIC_RELEASE);
  morva_trace("API init done");
  return 1;
}

// The notify segment stays attached, and the client table and the gate stay as they are: a later
// start-up reuses them.  The lock goes with the RIB it guards, so that a later start-up never
// pairs the old lock with a new server's segments.
MORVA_API void morva_api_close(void) {
  if (!morva_api) return;
  morva_forget_main_watch();
  if (morva_clt.shm_main) (void)sm_close(morva_clt.shm_main);
  if (morva_clt.shm_pib) (void)sm_close(morva_clt.shm_pib);
  if (morva_clt.lock && tsp_destroy_rwsem_lock(morva_clt.lock)) morva_clt.lock = nullptr;
  morva_main_attachment.held = nullptr;
  morva_pib_attachment.held = nullptr;
  morva_api = 0;
}

MORVA_API int morva_is_initialized(void) {
  return morva_api ? 1 : 0;
}

MORVA_API unsigned morva_get_max_msg_size(void) {
  return 512;
}

MORVA_API int morva_lock_hook(morva_lock_handle, void*) {
  if (sm_growth_watched(morva_main_watch)) [[likely]]
    return 0;
  return static_cast<int>(
      sm_reopen_dynamic_and_watch(morva_clt.shm_main, morva_clt.shm_main_dyn, &morva_main_watch));
}

}  // extern "C"
