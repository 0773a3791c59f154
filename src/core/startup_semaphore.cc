// The start-up gate: a named semaphore per virtual device context that the RIB server posts once
// it has built the segments.  Whoever comes first creates it closed (value 0); everyone else opens
// the existing one.  A client's wait-then-post leaves the value as it found it.
#include <errno.h>
#include <fcntl.h>
#include <morva/morva.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>

#include "core/lib_priv.h"
#include "core/logging.h"
#include "platform/sched/sched.h"
#include "platform/sys/file_trust.h"
#include "platform/sys/settings.h"
#include "platform/sys/sysmgr.h"

namespace {

constexpr const char* kSemBaseName = "/morva-api";

// Owner and group only: a gate that any local user could clear or post would let them hold
// every client at start-up or let clients attach before the server is ready.
constexpr mode_t kSemMode = 0660;

void morva_build_sem_name() {
  int vdc = static_cast<int>(sysmgr_get_vdc_ctxt());
  // Cut to the 15 characters the name field holds; a number of up to four digits fits.
  if (snprintf(morva_lib_priv.sem_name, sizeof morva_lib_priv.sem_name, "%s-%03d", kSemBaseName,
               vdc) < 0) {
    morva_lib_priv.sem_name[0] = '\0';
  }
}

sem_t* morva_sem_result(sem_t* sem) {
  return sem == SEM_FAILED ? nullptr : sem;
}

// A gate that another local user made, or may write, is not waited at: its holder could keep
// the units and hold this process at start-up for ever.  The server's user is known from the
// runtime directory, so that is looked at first.
int morva_sem_trusted() {
  (void)morva::platform::runtime_dir();
  char path[morva::platform::kSemFileMax];
  morva::platform::semaphore_file(morva_lib_priv.sem_name, path);
  if (morva::platform::file_trusted(path, morva::platform::Writers::group)) return 1;
  const int error = errno;
  sem_close(morva_lib_priv.sem);
  morva_lib_priv.sem = nullptr;
  if (error == EPERM) {
    morva_log_msg(&msg_error_MORVA_OPEN_CLIENT_SHM_ERROR, morva::platform::last_refused_path(),
                  morva::platform::last_refusal_what());
  } else {
    morva_log_msg(&msg_error_MORVA_OPEN_CLIENT_SHM_ERROR, path, strerror(error));
  }
  errno = error;
  return 0;
}

}  // namespace

extern "C" {

MORVA_API int morva_api_sem_open(void) {
  if (!morva_lib_priv.sem) morva_build_sem_name();
  const char* name = morva_lib_priv.sem_name;

  int create_error;
  do {
    morva_lib_priv.sem = morva_sem_result(sem_open(name, O_CREAT | O_EXCL, kSemMode, 0));
    if (morva_lib_priv.sem) return morva_sem_trusted();
    create_error = errno;
  } while (create_error == EINTR);

  int open_error;
  do {
    morva_lib_priv.sem = morva_sem_result(sem_open(name, 0));
    if (morva_lib_priv.sem) return morva_sem_trusted();
    open_error = errno;
  } while (open_error == EINTR);

  // Both texts are taken before the first is printed: strerror may reuse its buffer.
  char open_text[128];
  char create_text[128];
  snprintf(open_text, sizeof open_text, "%s", strerror(open_error));
  snprintf(create_text, sizeof create_text, "%s", strerror(create_error));
  morva_log_msg(&msg_error_MORVA_API_INIT_SEM, open_text, create_text);
  return 0;
}

// The scheduler is told that the thread may block here; an interrupted wait is not repeated.
MORVA_API int morva_api_sem_wait(void) {
  if (!morva_lib_priv.sem) return 0;
  tsp_before_yield();
  int rc = sem_wait(morva_lib_priv.sem);
  tsp_after_yield();
  return rc == 0 ? 1 : 0;
}

MORVA_API int morva_api_sem_post(void) {
  if (!morva_lib_priv.sem) return 0;
  return sem_post(morva_lib_priv.sem) == 0 ? 1 : 0;
}

MORVA_API int morva_api_sem_unlink(void) {
  return sem_unlink(morva_lib_priv.sem_name) == 0 ? 1 : 0;
}

MORVA_API int morva_api_sem_clear(void) {
  if (!morva_lib_priv.sem) return 0;
  int taken = 0;
  while (sem_trywait(morva_lib_priv.sem) == 0) ++taken;
  return taken;
}

}  // extern "C"
