// Attaching segments: the calls every process makes, reader or owner.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/shm/mapping_table.h"
#include "platform/sys/map_exactly.h"
#include "platform/sys/file_trust.h"

namespace morva::platform::shm {
namespace {

bool serves(Access have, Access want) {
  if (want == Access::read_only) return true;
  return want == Access::shared && have != Access::read_only;
}

// Opens the file and reads its header; -1 with errno set when it is missing or unfit.
int open_checked(const char* name, const char* path, uint32_t window, bool writable,
                 morva_seg_header* header) {
  const int fd = open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  // A segment that another user made, or may write, could hold any RIB at all.
  if (!fd_trusted(fd, path, writable ? Writers::group : Writers::owner)) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  if (!S_ISREG(st.st_mode) || pread(fd, header, sizeof *header, 0) != sizeof *header) {
    shm_log("shared memory \"%s\" refused: its file holds no segment header", name);
    close(fd);
    errno = EPROTO;
    return -1;
  }
  if (!header_acceptable(name, *header, window, st.st_size)) {
    close(fd);
    errno = EPROTO;
    return -1;
  }
  return fd;
}

// Maps the whole window over the file: the pages past the file's end become readable the moment
// the owner extends the file, so a reader that follows a link the owner made after this process
// last looked at the size never meets an unmapped page.  Where something of the process's own
// already lies in the window (the brk heap of a statically linked program is placed at random
// in this range), or its address-space limit has no room for the whole window (start-up widens
// it by the segment's size only), only the file's present bytes are mapped and growth is mapped
// as it is seen: false with errno 0 then; false with errno set when not even that could be
// mapped.
bool map_whole_window(const char* name, const shm_window& window, bool writable, int fd,
                      uint32_t size) {
  const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  if (morva_map_exactly(window.start, window.size, prot, MAP_SHARED, fd, 0) != nullptr) {
    return true;
  }
  if (errno != EEXIST && errno != ENOMEM) return false;
  if (!map_window(name, window.start, size, prot, MAP_SHARED, fd, 0)) return false;
  errno = 0;
  return false;
}

uint32_t attach(const char* name, Access access, morva_shm_handle* handle, uint32_t* dyn_ctx) {
  count_open();
  if (handle == nullptr) return fail(EINVAL);
  shm_window window;
  if (!shm_window_of(name, &window)) return fail(EINVAL);
  char path[kPathMax];
  if (!segment_path(name, path)) return fail(errno);
  int error = 0;
  if (take_attach_fault(name, &error)) return fail(error);

  Table& t = table();
  std::lock_guard guard(t.lock);
  int index = find_mapping(path);
  if (index >= 0 && !serves(t.mappings[index].access, access)) return fail(EBUSY);
  if (index < 0) {
    index = free_mapping();
    if (index < 0) return fail(EMFILE);
    const bool writable = access != Access::read_only;
    morva_seg_header header;
    const int fd = open_checked(name, path, window.size, writable, &header);
    if (fd < 0) return fail(errno);
    // The server chose the window (at most the name's largest); growth stays inside it.
    window.size = header.window;
    const bool whole = map_whole_window(name, window, writable, fd, header.size);
    if (!whole && errno != 0) {
      error = errno;
      close(fd);
      return fail(error);
    }
    mapping_claim(index, access, fd, window, header.size, path).whole = whole;
  }
  sm_handle_desc* h = handle_bind(name, index, false);
  if (h == nullptr) {
    error = errno;
    // Undo a mapping made for this call only.
    if (t.mappings[index].refs == 0) mapping_release(t.mappings[index]);
    return fail(error);
  }
  *handle = h;
  if (dyn_ctx != nullptr) *dyn_ctx = static_cast<uint32_t>(index) + 1;
  return 0;
}

// Takes in what the owner added to the segment since this process last looked.
__attribute__((noinline)) uint32_t map_growth(morva_shm_handle handle, Mapping* m, uint32_t size) {
  Table& t = table();
  std::lock_guard guard(t.lock);
  const uint32_t mapped = m->mapped.load(std::memory_order_relaxed);
  // The owner never shrinks a segment; a smaller size would be a torn or foreign header.
  if (size <= mapped) return 0;
  if (size > m->window || size % page_size() != 0) return fail(EPROTO);
  if (m->access == Access::owner) {
    // An owner's mapping that lags behind the file is one a forked child inherited: the rest of
    // the window is still the owner's inaccessible reservation, which only MAP_FIXED replaces.
    if (mmap(reinterpret_cast<void*>(m->start + mapped), size - mapped, PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_FIXED, m->fd, mapped) == MAP_FAILED) {
      return fail(errno);
    }
  } else if (!m->whole) {
    const int prot = m->access == Access::read_only ? PROT_READ : PROT_READ | PROT_WRITE;
    if (!map_window(handle->name, m->start + mapped, size - mapped, prot, MAP_SHARED, m->fd,
                    mapped)) {
      return fail(errno);
    }
  }
  // A whole-window mapping has the bytes already: only the size counted as the segment's moves.
  m->mapped.store(size, std::memory_order_release);
  count_remap();
  return 0;
}

}  // namespace
}  // namespace morva::platform::shm

using namespace morva::platform::shm;

extern "C" {

uint32_t sm_get_info(const char* name, uint32_t* unused, uint32_t* size) {
  (void)unused;
  if (size == nullptr) return fail(EINVAL);
  morva::platform::shm_window window;
  if (!morva::platform::shm_window_of(name, &window)) return fail(EINVAL);
  char path[kPathMax];
  if (!segment_path(name, path)) return fail(errno);
  morva_seg_header header;
  const int fd = open_checked(name, path, window.size, false, &header);
  if (fd < 0) return fail(errno);
  close(fd);
  *size = header.size;
  return 0;
}

uint32_t sm_open(const char* name, morva_shm_handle* handle, int, int, int) {
  return attach(name, Access::read_only, handle, nullptr);
}

uint32_t sm_open_dynamic(const char* name, morva_shm_handle* handle, uint32_t* dyn_ctx, int, int,
                         int) {
  if (dyn_ctx == nullptr) return fail(EINVAL);
  return attach(name, Access::read_only, handle, dyn_ctx);
}

uint32_t sm_open_shared(const char* name, morva_shm_handle* handle) {
  return attach(name, Access::shared, handle, nullptr);
}

// Runs on every acquisition of the lock: when the segment has not grown, two loads decide.
uint32_t sm_reopen_dynamic(morva_shm_handle handle, uint32_t dyn_ctx) {
  count_reopen();
  Mapping* m = mapping_of(handle);
  if (m == nullptr || dyn_ctx != handle->mapping + 1) [[unlikely]]
    return fail(EINVAL);
  const auto* header = reinterpret_cast<const morva_seg_header*>(m->start);
  const uint32_t size = __atomic_load_n(&header->size, __ATOMIC_ACQUIRE);
  if (size == m->mapped.load(std::memory_order_acquire)) [[likely]]
    return 0;
  return map_growth(handle, m, size);
}

uint32_t sm_watch_growth(morva_shm_handle handle, uint32_t dyn_ctx, sm_growth_watch* watch) {
  if (watch == nullptr) return fail(EINVAL);
  const Mapping* m = mapping_of(handle);
  if (m == nullptr || dyn_ctx != handle->mapping + 1) {
    watch->published.store(nullptr, std::memory_order_relaxed);
    return fail(EINVAL);
  }
  watch->seen.store(m->mapped.load(std::memory_order_acquire), std::memory_order_relaxed);
  watch->published.store(&reinterpret_cast<const morva_seg_header*>(m->start)->size,
                         std::memory_order_relaxed);
  return 0;
}

uint32_t sm_reopen_dynamic_and_watch(morva_shm_handle handle, uint32_t dyn_ctx,
                                     sm_growth_watch* watch) {
  const uint32_t result = sm_reopen_dynamic(handle, dyn_ctx);
  if (watch != nullptr && watch->published.load(std::memory_order_relaxed) != nullptr &&
      !MORVA_SM_FAILED(result)) {
    (void)sm_watch_growth(handle, dyn_ctx, watch);
  }
  return result;
}

uint32_t sm_close(morva_shm_handle handle) {
  Table& t = table();
  std::lock_guard guard(t.lock);
  if (mapping_of(handle) == nullptr) return fail(EINVAL);
  handle_release(handle);
  return 0;
}

uint32_t sm_in_range(morva_shm_handle handle, const void* address, uint32_t length) {
  const Mapping* m = mapping_of(handle);
  if (m == nullptr) return fail(EINVAL);
  const uintptr_t low = m->start + MORVA_SEG_HEADER_SIZE;
  const uintptr_t high = m->start + m->mapped.load(std::memory_order_acquire);
  const auto at = reinterpret_cast<uintptr_t>(address);
  if (at < low || at >= high || length > high - at) return fail(EFAULT);
  return 0;
}

uint32_t sm_get_end(morva_shm_handle handle, uintptr_t* end) {
  const Mapping* m = mapping_of(handle);
  if (m == nullptr || end == nullptr) return fail(EINVAL);
  *end = m->start + m->mapped.load(std::memory_order_acquire);
  return 0;
}

}  // extern "C"
