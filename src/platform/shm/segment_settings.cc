/*
 * Settles where segment files live, how large the main window is and whether a directory outside
 * memory is tolerated. Each value is taken from the environment at first use, or from a setter,
 * and kept in one mutex-guarded record, so a setter wins whenever it runs. Choosing the base comes
 * first, then claiming or accepting the directory through the runtime settings, then the
 * filesystem check, which tries to remove the directory again when it refuses.
 */
#include "platform/shm/segment_settings.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/log/syslog.h"
#include "platform/shm/mapping_table.h"
#include "platform/sys/file_trust.h"
#include "platform/sys/settings.h"

namespace morva::platform {
namespace {

constexpr char kDerivedPrefix[] = "/dev/shm/morva";

// A have_ flag marks its value as settled even when the environment held nothing or bad text, so
// the lookup is not repeated. `lock` guards every field.
struct SegmentSettings {
  std::mutex lock;
  bool have_base = false;
  std::string base;  // empty: derived from the runtime base
  bool have_window = false;
  uint32_t window = kMaxMainWindow;
  bool have_policy = false;
  segment_fs_policy policy = segment_fs_policy::warn;
};

SegmentSettings& settings() {
  static SegmentSettings s;
  return s;
}

// An empty variable counts as unset.
const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

bool window_acceptable(uint64_t bytes) {
  return bytes >= kMinMainWindow && bytes <= kMaxMainWindow;
}

// Rounds up in 64 bits; with 4096-byte pages 2097153 becomes 2101248. Callers check the range
// first, so the cast loses nothing, and the maximum, 0x50000000, is already a page multiple and is
// not pushed past itself.
uint32_t page_rounded(uint64_t bytes) {
  const uint64_t page = shm::page_size();
  return static_cast<uint32_t>((bytes + page - 1) / page * page);
}

// The filesystem the path is or will be on: that of its nearest existing ancestor, so that asking
// creates nothing and gives the same answer before and after the directory is made.
uint64_t filesystem_of(std::string path) {
  struct statfs fs;
  while (statfs(path.c_str(), &fs) != 0) {
    const size_t slash = path.find_last_of('/');
    // Only a missing path moves on to its parent. Other errors, a relative name with no slash
    // left, or a failing "/" give 0, which memory_filesystem() does not count as memory.
    if (errno != ENOENT || slash == std::string::npos || path.size() <= 1) return 0;
    // Keeps the slash when the parent is the root: "/run" becomes "/", not an empty path.
    path.resize(slash == 0 ? 1 : slash);
  }
  return static_cast<uint64_t>(fs.f_type);
}

}  // namespace

std::string derived_segment_base(const std::string& runtime) {
  std::string base = kDerivedPrefix;
  // "/tmp/morva-1000/" gives "/dev/shm/morva.tmp.morva-1000": the leading slash becomes the
  // separating dot, and dots left by trailing slashes are dropped so that both spellings meet in
  // one directory.
  for (char c : runtime) base += c == '/' ? '.' : c;
  while (base.size() > 1 && base.back() == '.') base.pop_back();
  return base;
}

namespace {

// The base that applies now: explicit, else beside the socket on memory, else under /dev/shm.
std::string current_base(bool* derived) {
  {
    SegmentSettings& s = settings();
    std::lock_guard guard(s.lock);
    if (!s.have_base) {
      if (const char* dir = environment("MORVA_SHMDIR")) s.base = dir;
      // Set even when the variable is absent; `base` then stays empty and the choice falls through
      // to the runtime base.
      s.have_base = true;
    }
    if (!s.base.empty()) {
      *derived = false;
      return s.base;
    }
  }
  // Asked anew on each call, after the lock above is released, so a later set_runtime_base() still
  // moves a segment base that was not set explicitly.
  const std::string runtime = runtime_base();
  if (memory_filesystem(filesystem_of(runtime))) {
    *derived = false;
    return runtime;
  }
  *derived = true;
  return derived_segment_base(runtime);
}

std::string decimal(unsigned long value) {
  // Room for the 20 digits of the largest 64-bit value and the NUL.
  char text[24];
  std::snprintf(text, sizeof text, "%lu", value);
  return text;
}

}  // namespace

std::string segment_base() {
  bool derived = false;
  return current_base(&derived);
}

// The directories are claimed and accepted as the runtime directory is, so that the segments
// have its owner, group and modes wherever they live.
std::string segment_dir(bool create) {
  bool derived = false;
  const std::string base = current_base(&derived);
  std::string dir;
  if (base == runtime_base()) {
    // Claiming the runtime directory also records the group, which claim_vdc_dir() uses for bases
    // elsewhere.
    dir = create ? claim_runtime_dir(runtime_group()) : runtime_dir();
  } else {
    dir = create ? claim_vdc_dir(base) : accepted_vdc_dir(base);
  }
  if (dir.empty() && errno == EPERM) {
    shm::shm_log("segment directory refused: %s", last_refusal());
  }
  return dir;
}

void remove_segment_dir() {
  bool derived = false;
  const std::string base = current_base(&derived);
  const std::string dir = base + "/vdc-" + decimal(vdc_number());
  // The runtime directory is shared with the socket and is not this function's to remove.
  if (dir == runtime_base() + "/vdc-" + decimal(vdc_number())) return;
  // rmdir removes only what is empty, so a live neighbour's files are never touched.
  if (rmdir(dir.c_str()) == 0 && derived) rmdir(base.c_str());
}

uint32_t main_window_size() {
  SegmentSettings& s = settings();
  std::lock_guard guard(s.lock);
  if (!s.have_window) {
    // Set before parsing, so bad text is logged once and the 0 stays until set_main_window_size()
    // replaces it.
    s.have_window = true;
    if (const char* text = environment("MORVA_SHM_WINDOW")) {
      uint64_t bytes = 0;
      if (!parse_size(text, &bytes) || !window_acceptable(bytes)) {
        shm::shm_log("MORVA_SHM_WINDOW=%s is not a window size from %u to %u bytes", text,
                     kMinMainWindow, kMaxMainWindow);
        s.window = 0;
      } else {
        s.window = page_rounded(bytes);
      }
    }
  }
  return s.window;
}

segment_fs_policy segment_fs_check() {
  SegmentSettings& s = settings();
  std::lock_guard guard(s.lock);
  if (!s.have_policy) {
    s.have_policy = true;
    const char* text = environment("MORVA_SHM_FS_CHECK");
    // Only the exact text "refuse" refuses; other spellings, like no value, mean warn.
    s.policy = text != nullptr && std::strcmp(text, "refuse") == 0 ? segment_fs_policy::refuse
                                                                    : segment_fs_policy::warn;
  }
  return s.policy;
}

// Hugetlbfs counts as memory here, so callers that must exclude it test for it first.
bool memory_filesystem(uint64_t magic) {
  return magic == TMPFS_MAGIC || magic == RAMFS_MAGIC || magic == HUGETLBFS_MAGIC;
}

const char* filesystem_name(uint64_t magic) {
  switch (magic) {
    case TMPFS_MAGIC: return "tmpfs";
    case RAMFS_MAGIC: return "ramfs";
    case HUGETLBFS_MAGIC: return "hugetlbfs";
    // ext2 and ext3 share this magic and are reported as ext4 too.
    case EXT4_SUPER_MAGIC: return "ext4";
    case XFS_SUPER_MAGIC: return "xfs";
    case BTRFS_SUPER_MAGIC: return "btrfs";
    case OVERLAYFS_SUPER_MAGIC: return "overlayfs";
    case NFS_SUPER_MAGIC: return "nfs";
    default: return "disk-backed";
  }
}

bool segment_filesystem_acceptable() {
  // Creates and claims the directory before judging it, which is why the refusals below clean up.
  const std::string dir = segment_dir(true);
  if (dir.empty()) return false;
  const uint64_t magic = filesystem_of(dir);
  if (magic == HUGETLBFS_MAGIC) {
    // Its files take only whole huge pages, and the segments are sized in base pages.
    shm::shm_log("segment directory %s is on hugetlbfs, which the segments cannot use yet: for "
                 "huge pages, mount a tmpfs with huge=always there instead",
                 dir.c_str());
    remove_segment_dir();
    // Set after the removal, whose rmdir calls may change errno.
    errno = EMEDIUMTYPE;
    return false;
  }
  if (memory_filesystem(magic)) return true;
  if (segment_fs_check() == segment_fs_policy::refuse) {
    shm::shm_log("segment directory %s is on %s, not in memory: refused (set MORVA_SHMDIR to a "
                 "tmpfs directory)",
                 dir.c_str(), filesystem_name(magic));
    remove_segment_dir();
    errno = EMEDIUMTYPE;
    return false;
  }
  vess_syslog(LOG_WARNING,
              "segment directory %s is on %s, not in memory: the RIB's pages will be written to "
              "disk (set MORVA_SHMDIR to a tmpfs directory)",
              dir.c_str(), filesystem_name(magic));
  return true;
}

bool parse_size(const char* text, uint64_t* bytes) {
  // Requiring a digit first keeps out the blanks and signs strtoull accepts; "-1" would otherwise
  // wrap to a huge value.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 would read "010" as octal 8; here it is decimal 10.
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const unsigned long long value = std::strtoull(text, &end, hex ? 16 : 10);
  if (errno != 0) return false;
  uint64_t scale = 1;
  if (*end != '\0') {
    switch (*end) {
      case 'K': case 'k': scale = uint64_t{1} << 10; break;
      case 'M': case 'm': scale = uint64_t{1} << 20; break;
      case 'G': case 'g': scale = uint64_t{1} << 30; break;
      default: return false;
    }
    if (end[1] != '\0') return false;
  }
  // Checked before multiplying: "17179869184G" is 2^34 times 2^30, one past the largest 64-bit
  // value, and is rejected.
  if (value > UINT64_MAX / scale) return false;
  *bytes = value * scale;
  return true;
}

// An empty base returns to the automatic choice and also keeps MORVA_SHMDIR from being read.
void set_segment_base(const std::string& base) {
  SegmentSettings& s = settings();
  std::lock_guard guard(s.lock);
  s.base = base;
  s.have_base = true;
}

// A refused size leaves the earlier setting untouched.
bool set_main_window_size(uint64_t bytes) {
  if (!window_acceptable(bytes)) return false;
  SegmentSettings& s = settings();
  std::lock_guard guard(s.lock);
  s.window = page_rounded(bytes);
  s.have_window = true;
  return true;
}

void set_segment_fs_check(segment_fs_policy policy) {
  SegmentSettings& s = settings();
  std::lock_guard guard(s.lock);
  s.policy = policy;
  s.have_policy = true;
}

}  // namespace morva::platform
