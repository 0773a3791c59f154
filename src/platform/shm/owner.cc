// The owner's side: creating, growing and removing segments.  Only the RIB server (and tests that
// play it) maps segments writable.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/shm/mapping_table.h"
#include "platform/shm/segment_settings.h"

namespace morva::platform::shm {
namespace {

// Whole segment bytes for `usable` bytes from the base, or 0 when it cannot fit `window`.
uint32_t segment_bytes(uint32_t usable, uint32_t window) {
  const uint64_t page = page_size();
  uint64_t total = uint64_t{MORVA_SEG_HEADER_SIZE} + usable;
  total = (total + page - 1) / page * page;
  return total <= window ? static_cast<uint32_t>(total) : 0;
}

// Backs [offset, offset + length) of the file with blocks now, so that no store into the mapping
// can ever meet a full filesystem: on tmpfs a page the filesystem cannot give is a SIGBUS at the
// moment it is first written, long after the change that needed it was accepted.  The error
// number on failure (ENOSPC when full); a failed reservation leaves the file's size as it was.
int reserve_blocks(int fd, off_t offset, off_t length) {
  int error;
  do {
    error = posix_fallocate(fd, offset, length);
  } while (error == EINTR);
  return error;
}

// Builds the new segment under a temporary name and renames it into place, so that an attach
// racing the creation sees either the old segment or the complete new one.
int create_file(const char* path, uint32_t total, const shm_window& window) {
  char temp[kPathMax + 32];
  std::snprintf(temp, sizeof temp, "%s.new-%d", path, static_cast<int>(getpid()));
  unlink(temp);
  const int fd = open(temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return -1;
  int error = ftruncate(fd, total) != 0 ? errno : reserve_blocks(fd, 0, total);
  if (error == 0 && mmap(reinterpret_cast<void*>(window.start), total, PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
    error = errno;
  }
  if (error == 0) {
    auto* header = reinterpret_cast<morva_seg_header*>(window.start);
    header->layout_version = MORVA_LAYOUT_VERSION;
    header->size = total;
    header->window = window.size;
    header->header_size = MORVA_SEG_HEADER_SIZE;
    header->creator_pid = static_cast<uint32_t>(getpid());
    __atomic_store_n(&header->magic, MORVA_SEG_MAGIC, __ATOMIC_RELEASE);
    if (rename(temp, path) != 0) error = errno;
  }
  if (error == 0) return fd;
  close(fd);
  unlink(temp);
  errno = error;
  return -1;
}

// One line when a segment first cannot grow, and again only after it has grown since: a full
// filesystem refuses every later change too, and each of those is reported where it is refused.
void note_growth_refused(Mapping& m, const char* name, uint32_t total, int error) {
  if (m.growth_refused) return;
  m.growth_refused = true;
  shm_log("shared memory \"%s\" cannot grow to %u bytes: %s; changes that need the room are "
          "refused",
          name, total, std::strerror(error));
}

}  // namespace
}  // namespace morva::platform::shm

using namespace morva::platform::shm;

extern "C" {

uint32_t sm_create(const char* name, uint32_t size, morva_shm_handle* handle) {
  if (handle == nullptr) return fail(EINVAL);
  morva::platform::shm_window window;
  if (!morva::platform::shm_window_of(name, &window)) return fail(EINVAL);
  if (std::strcmp(name, MORVA_SHM_MAIN_NAME) == 0) {
    window.size = morva::platform::main_window_size();
    if (window.size == 0) return fail(EINVAL);
  }
  const uint32_t total = segment_bytes(size, window.size);
  if (total == 0) return fail(ENOSPC);
  char path[kPathMax];
  if (!segment_path(name, path, true)) return fail(errno);

  Table& t = table();
  std::lock_guard guard(t.lock);
  // This process must not already see the segment: its window is taken by that mapping.
  if (find_mapping(path) >= 0) return fail(EBUSY);
  const int index = free_mapping();
  if (index < 0) return fail(EMFILE);
  // The whole window, reserved inaccessible so that growth never meets another mapping.
  if (!map_window(name, window.start, window.size, PROT_NONE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {
    return fail(errno);
  }
  // A leftover of an earlier owner goes once the window is ours: its blocks may be all the room
  // its filesystem has, and its readers keep their mapping of it.  (Only a server that found no
  // live server of its VDC gets here.)
  const int fd = unlink(path) == 0 || errno == ENOENT ? create_file(path, total, window) : -1;
  if (fd < 0) {
    const int error = errno;
    munmap(reinterpret_cast<void*>(window.start), window.size);
    return fail(error);
  }
  Mapping& m = mapping_claim(index, Access::owner, fd, window, total, path);
  sm_handle_desc* h = handle_bind(name, index, true);
  if (h == nullptr) {
    const int error = errno;
    unlink(path);
    mapping_release(m);
    return fail(error);
  }
  *handle = h;
  return 0;
}

uint32_t sm_grow(morva_shm_handle handle, uint32_t size) {
  Table& t = table();
  std::lock_guard guard(t.lock);
  Mapping* m = mapping_of(handle);
  if (m == nullptr) return fail(EINVAL);
  if (!handle->owner) return fail(EPERM);
  const uint32_t total = segment_bytes(size, m->window);
  if (total == 0) return fail(ENOSPC);
  const uint32_t mapped = m->mapped.load(std::memory_order_relaxed);
  if (total <= mapped) return 0;
  if (const int error = reserve_blocks(m->fd, mapped, total - mapped); error != 0) {
    note_growth_refused(*m, handle->name, total, error);
    return fail(error);
  }
  m->growth_refused = false;
  if (ftruncate(m->fd, total) != 0) return fail(errno);
  // Over the owner's own reservation, so MAP_FIXED replaces nothing but inaccessible pages.
  if (mmap(reinterpret_cast<void*>(m->start + mapped), total - mapped, PROT_READ | PROT_WRITE,
           MAP_SHARED | MAP_FIXED, m->fd, mapped) == MAP_FAILED) {
    return fail(errno);
  }
  m->mapped.store(total, std::memory_order_release);
  // Published last: a reader that sees the new size finds the file already that long.
  auto* header = reinterpret_cast<morva_seg_header*>(m->start);
  __atomic_store_n(&header->size, total, __ATOMIC_RELEASE);
  return 0;
}

uint32_t sm_remove(morva_shm_handle handle) {
  Table& t = table();
  std::lock_guard guard(t.lock);
  Mapping* m = mapping_of(handle);
  if (m == nullptr) return fail(EINVAL);
  if (!handle->owner) return fail(EPERM);
  if (unlink(m->path) != 0 && errno != ENOENT) return fail(errno);
  handle_release(handle);
  // The directory goes with the last segment in it (a directory of its own under /dev/shm).
  morva::platform::remove_segment_dir();
  return 0;
}

uint32_t sm_unlink(const char* name) {
  char path[kPathMax];
  if (!segment_path(name, path)) return fail(errno);
  if (unlink(path) != 0) return fail(errno);
  return 0;
}

}  // extern "C"
