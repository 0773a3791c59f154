/*
 * Keeps the table of mapped segments and the handles bound to them, with the name, path and header
 * checks that creating and attaching share. A caller turns a name into a window and a path, looks
 * for a mapping of that path, claims a free entry if there is none, and binds a handle. Each bound
 * handle holds one reference, and releasing the last one unmaps the segment and frees the entry.
 * The caller holds the table lock from the lookup to the bind, so that no other thread can take
 * the entry in between.
 */
#include "platform/shm/mapping_table.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/log/syslog.h"
#include "platform/sys/map_exactly.h"
#include "platform/shm/segment_settings.h"

namespace morva::platform {

namespace {

struct NamedWindow {
  const char* name;
  shm_window window;
};

// Below ASan's shadow at 0x7FFF8000 and clear of valgrind's 0x58000000-0x5FFFFFFF.  These are
// the largest windows; the server may give the main segment a smaller one.
constexpr NamedWindow kWindows[] = {
    {MORVA_SHM_MAIN_NAME, {0x08000000u, kMaxMainWindow}},
    {MORVA_SHM_NOTIFY_NAME, {0x60000000u, 0x01000000u}},
    {MORVA_SHM_PIB_NAME, {0x61000000u, 0x01000000u}},
    {MORVA_LOCK_SEGMENT_NAME, {0x62000000u, 0x00100000u}},
};

// Leaves the main window at most 0x50000000 bytes; the 64-bit sum cannot wrap past the check.
static_assert(0x08000000u + uint64_t{kMaxMainWindow} <= 0x58000000u);

}  // namespace

bool shm_window_of(const char* name, shm_window* window) {
  if (name == nullptr) return false;
  for (const NamedWindow& w : kWindows) {
    if (std::strcmp(w.name, name) == 0) {
      *window = w.window;
      return true;
    }
  }
  return false;
}

}  // namespace morva::platform

namespace morva::platform::shm {

constinit Table the_table;

// With this mapping a name "/a/b" becomes "<segment dir>/shm_a_b".
bool segment_path(const char* name, char (&path)[kPathMax], bool create) {
  if (name == nullptr || name[0] == '\0') {
    errno = EINVAL;
    return false;
  }
  // Every '/' becomes '_', so no name can leave the runtime directory.
  char file[kPathMax];
  size_t n = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                       (*c >= '0' && *c <= '9') || *c == '.' || *c == '-' || *c == '_';
    if (!plain && *c != '/') {
      errno = EINVAL;
      return false;
    }
    // Keeps a byte for the terminator: 255 characters fit the 256-byte buffer, the next one fails.
    if (n + 1 >= sizeof file) {
      errno = ENAMETOOLONG;
      return false;
    }
    file[n++] = *c == '/' ? '_' : *c;
  }
  file[n] = '\0';
  const std::string dir = segment_dir(create);
  if (dir.empty()) return false;  // errno says why
  const int len = std::snprintf(path, kPathMax, "%s/shm%s", dir.c_str(), file);
  // snprintf returns the length it wanted to write, so 256 or more means the path was cut short.
  if (len < 0 || static_cast<size_t>(len) >= kPathMax) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

int find_mapping(const char* path) {
  Table& t = table();
  for (int i = 0; i < kMaxMappings; ++i) {
    if (t.mappings[i].used && std::strcmp(t.mappings[i].path, path) == 0) return i;
  }
  return -1;
}

// Reserves nothing: until mapping_claim marks the entry used, a second call returns the same
// index.
int free_mapping() {
  Table& t = table();
  for (int i = 0; i < kMaxMappings; ++i) {
    if (!t.mappings[i].used) return i;
  }
  return -1;
}

Mapping& mapping_claim(int index, Access access, int fd, const shm_window& window, uint32_t mapped,
                       const char* path) {
  Mapping& m = table().mappings[index];
  m.used = true;
  m.access = access;
  m.fd = fd;
  m.start = window.start;
  m.window = window.size;
  m.mapped.store(mapped, std::memory_order_release);
  // handle_bind adds the first reference; if it fails, the caller has to release the entry itself.
  m.refs = 0;
  m.whole = false;
  m.growth_refused = false;
  // Copies all 256 bytes, so `path` must point to a full kPathMax buffer, not just to a string.
  std::memcpy(m.path, path, sizeof m.path);
  return m;
}

void mapping_release(Mapping& m) {
  // An owner reserved the whole window, a client mapped it over the file where it could.
  const size_t length = m.access == Access::owner || m.whole ? m.window : m.mapped.load();
  munmap(reinterpret_cast<void*>(m.start), length);
  // The file stays open as long as the mapping, because growth is reserved and mapped through this
  // descriptor.
  close(m.fd);
  m.used = false;
  m.fd = -1;
  m.mapped.store(0);
  m.path[0] = '\0';
}

bool map_window(const char* name, uintptr_t start, uint32_t length, int prot, int flags, int fd,
                off_t offset) {
  if (morva_map_exactly(start, length, prot, flags, fd, offset) != nullptr) return true;
  if (errno == EEXIST) {
    shm_log("shared memory \"%s\": its address window 0x%08lx-0x%08lx is taken by another mapping",
            name, static_cast<unsigned long>(start), static_cast<unsigned long>(start + length));
  }
  return false;
}

sm_handle_desc* handle_bind(const char* name, int index, bool owner) {
  Table& t = table();
  for (sm_handle_desc& h : t.handles) {
    if (h.tag == kHandleTag) continue;
    std::memset(&h, 0, sizeof h);
    h.tag = kHandleTag;
    h.mapping = static_cast<uint32_t>(index);
    h.owner = owner;
    std::snprintf(h.name, sizeof h.name, "%s", name);
    // Fits 32 bits because every window in kWindows lies below 4 GiB.
    h.base = static_cast<uint32_t>(t.mappings[index].start + MORVA_SEG_HEADER_SIZE);
    t.mappings[index].refs++;
    return &h;
  }
  errno = EMFILE;
  return nullptr;
}

void handle_release(sm_handle_desc* handle) {
  Mapping& m = table().mappings[handle->mapping];
  // Wipes the index too, which is why the mapping is looked up first; with the tag gone,
  // mapping_of answers null for this handle.
  std::memset(handle, 0, sizeof *handle);
  if (--m.refs > 0) return;
  mapping_release(m);
}

bool header_acceptable(const char* name, const morva_seg_header& header, uint32_t window,
                       off_t file_size) {
  const char* fault = nullptr;
  // Checked first because create_file stores the magic last: without it the other fields may not
  // be written yet.
  if (header.magic != MORVA_SEG_MAGIC) {
    fault = "it is not a segment of this system or is still being created";
  } else if (header.layout_version != MORVA_LAYOUT_VERSION) {
    shm_log(
        "shared memory \"%s\" refused: built for layout version 0x%08x, this program uses "
        "0x%08x",
        name, header.layout_version, MORVA_LAYOUT_VERSION);
    errno = EPROTO;
    return false;
  } else if (header.header_size != MORVA_SEG_HEADER_SIZE || header.window > window ||
             header.window < page_size() || header.window % page_size() != 0) {
    fault = "its header or window size differs from this program's";
  } else if (header.size < page_size() || header.size > header.window ||
             header.size % page_size() != 0 ||
             static_cast<off_t>(header.size) > file_size) {
    // Only a file shorter than the recorded size is refused, as touching a page past its end
    // raises SIGBUS. A longer one passes, since sm_grow extends the file before it publishes the
    // new size.
    fault = "its recorded size does not fit its file";
  }
  if (fault == nullptr) return true;
  shm_log("shared memory \"%s\" refused: %s", name, fault);
  errno = EPROTO;
  return false;
}

uint32_t page_size() {
  static const uint32_t size = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  return size;
}

uint32_t fail(int error) {
  // Callers read the result as success or failure, so fail(0) returns EIO rather than 0.
  if ((error & 0xFFFF) == 0) error = EIO;
  errno = error;
  return static_cast<uint32_t>(error);
}

void shm_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_error_v("", 512, format, args);
  va_end(args);
}

}  // namespace morva::platform::shm
