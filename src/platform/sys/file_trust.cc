/*
 * Judges files by owner and write bits from a stat result, and keeps the reason for a refusal per
 * thread. The path and descriptor checks share one verdict, which records the text before setting
 * EPERM, so a caller reads last_refusal() on the same thread. The accepted server uid is
 * process-wide and widens which owners pass.
 */
#include "platform/sys/file_trust.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace morva::platform {
namespace {

// -1 until a runtime base directory has been accepted.
std::atomic<long long> accepted_server_uid{-1};

// `text` holds the longest pair: 255 + 2 + 127 characters and a NUL make 385 bytes.
struct Refusal {
  char path[256];
  char what[128];
  char text[400];
};
thread_local Refusal last{};

// Kept apart from `last`, because note_refusal() copies from it into `last.what` and snprintf's
// buffers must not overlap.
thread_local char reason[96];

}  // namespace

uid_t server_uid() {
  const long long uid = accepted_server_uid.load(std::memory_order_relaxed);
  return uid < 0 ? geteuid() : uid_t(uid);
}

void set_server_uid(uid_t uid) {
  accepted_server_uid.store(uid, std::memory_order_relaxed);
}

bool owner_trusted(uid_t uid) {
  return uid == 0 || uid == geteuid() || uid == server_uid();
}

// The owner text lives in `reason` and lasts until this thread's next such refusal. Mode 0660
// passes for Writers::group but not for Writers::owner.
const char* file_refusal(const struct stat& st, Writers writers) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!owner_trusted(st.st_uid)) {
    std::snprintf(reason, sizeof reason, "owned by uid %u, not by the RIB server's user (uid %u)",
                  unsigned(st.st_uid), unsigned(server_uid()));
    return reason;
  }
  if (st.st_mode & S_IWOTH) return "writable by others";
  if (writers == Writers::owner && (st.st_mode & S_IWGRP)) return "writable by its group";
  return nullptr;
}

static bool judged(const struct stat& st, const char* path, Writers writers) {
  if (const char* why = file_refusal(st, writers)) {
    note_refusal(path, why);
    errno = EPERM;
    return false;
  }
  return true;
}

bool file_trusted(const char* path, Writers writers) {
  struct stat st {};
  // A stat failure records no refusal, so last_refusal() still shows an earlier one.
  if (lstat(path, &st) != 0) return false;
  return judged(st, path, writers);
}

// Judges the open file itself; `path` only names it in the text.
bool fd_trusted(int fd, const char* path, Writers writers) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return judged(st, path, writers);
}

void note_refusal(const char* path, const char* what) {
  std::snprintf(last.path, sizeof last.path, "%s", path);
  std::snprintf(last.what, sizeof last.what, "%s", what);
  std::snprintf(last.text, sizeof last.text, "%s: %s", last.path, last.what);
}

const char* last_refusal() {
  return last.text;
}

const char* last_refused_path() {
  return last.path;
}

const char* last_refusal_what() {
  return last.what;
}

bool semaphore_file(const char* name, char (&path)[kSemFileMax]) {
  path[0] = '\0';
  if (name == nullptr) return false;
  if (*name == '/') ++name;
  // The prefix takes 13 characters, leaving 50 for the name before the NUL.
  const int n = std::snprintf(path, sizeof path, "/dev/shm/sem.%s", name);
  return n > 0 && size_t(n) < sizeof path;
}

}  // namespace morva::platform
