// The manager's process-wide state: one entry per segment this process has mapped, and the pool
// of handle descriptors that point at them.  Both are fixed arrays, so attaching allocates nothing.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/shm/shm.h"
#include "platform/testing/thread_counts.h"

// The descriptor behind a morva_shm_handle.
struct sm_handle_desc {
  uint32_t tag;       // kHandleTag while the handle is open
  uint32_t mapping;   // index into the mapping table
  uint32_t reserved;  // unused: keeps `base` at byte 188
  uint32_t owner;     // opened with sm_create
  char name[172];
  uint32_t base;  // at byte 188: the segment's base (window start + header)
};
static_assert(offsetof(sm_handle_desc, base) == 188, "the base must sit at byte 188");

namespace morva::platform::shm {

constexpr uint32_t kHandleTag = 0x53484D48u;  // "SHMH"
constexpr int kMaxMappings = 8;
constexpr int kMaxHandles = 64;
constexpr size_t kPathMax = 256;

enum class Access { read_only, shared, owner };

struct Mapping {
  bool used = false;
  Access access = Access::read_only;
  int fd = -1;
  uintptr_t start = 0;
  uint32_t window = 0;
  // Bytes of the segment this process has taken in (its size at the last look), all mapped
  // from `start`; read without the table lock by the growth check.
  std::atomic<uint32_t> mapped{0};
  uint32_t refs = 0;
  // The whole window is mapped over the file (a client's usual mapping), so growth needs no mmap.
  bool whole = false;
  bool growth_refused = false;  // the owner's last growth found no room (logged once)
  char path[kPathMax] = {};
};

struct Table {
  std::mutex lock;
  Mapping mappings[kMaxMappings];
  sm_handle_desc handles[kMaxHandles] = {};
};

// Constant-initialised, so it is there before any constructor of another file runs.
extern Table the_table;
inline Table& table() {
  return the_table;
}

// The mapping behind an open handle, or null for a null, foreign or closed handle.  Inline: the
// lock's re-mapping hook asks for it on every acquisition.
inline Mapping* mapping_of(morva_shm_handle handle) {
  Table& t = table();
  const sm_handle_desc* first = &t.handles[0];
  if (handle < first || handle >= first + kMaxHandles) return nullptr;
  if (handle->tag != kHandleTag || handle->mapping >= kMaxMappings) return nullptr;
  Mapping* m = &t.mappings[handle->mapping];
  return m->used ? m : nullptr;
}

// The segment's file: <segment dir>/shm<name with '/' as '_'>.  False (errno EINVAL, ENOENT or
// EPERM) for a name with characters outside [A-Za-z0-9._-/] or when the directory is missing
// (made only with `create`, for the owner) or not safe to use.
bool segment_path(const char* name, char (&path)[kPathMax], bool create = false);

// The mapping this process already has of `path`, or -1.  Requires the table lock.
int find_mapping(const char* path);

// An unused entry of the mapping table, or -1.  Requires the table lock.
int free_mapping();

// Records in unused entry `index` that `window` holds `fd`'s first `mapped` bytes (the owner's
// whole window is reserved), with no handles yet.  Requires the table lock.
Mapping& mapping_claim(int index, Access access, int fd, const shm_window& window, uint32_t mapped,
                       const char* path);

// Unmaps and closes a mapping and frees its entry; for one with no handles left.  Requires the
// table lock.
void mapping_release(Mapping& mapping);

// Maps [start, start + length) of segment `name` exactly there, never over another mapping; a
// taken window is logged and fails with errno EEXIST.
bool map_window(const char* name, uintptr_t start, uint32_t length, int prot, int flags, int fd,
                off_t offset);

// A free handle bound to mapping `index`; null with errno EMFILE when the pool is exhausted.
// Requires the table lock.
sm_handle_desc* handle_bind(const char* name, int index, bool owner);

// Releases a handle and, with its last handle, the mapping.  Requires the table lock.
void handle_release(sm_handle_desc* handle);

// Checks a segment's header against this build: magic, layout version, a window of at most
// `window` bytes (the largest the name may have), size bounds.
// errno EPROTO with a log line when it does not fit.
bool header_acceptable(const char* name, const morva_seg_header& header, uint32_t window,
                       off_t file_size);

// The page size, all segment sizes are multiples of it.
uint32_t page_size();

// Failure result: sets errno and returns it (low 16 bits nonzero).
uint32_t fail(int error);

// A log line of the manager (error severity).
void shm_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Test instrumentation.
bool take_attach_fault(const char* name, int* error);
void count_open();
// Every acquisition of the lock reopens through the library's hook: counted per thread, inline.
inline void count_reopen() {
  platform::count_hot(platform::hot_count::shm_reopen);
}
void count_remap();

}  // namespace morva::platform::shm
