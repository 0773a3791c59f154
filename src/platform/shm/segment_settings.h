// Where a VDC's segment files live and how large the main segment's window is: the settings the
// server and every client must agree on, kept in one place so that both find the same files.
//
// Segment directory: <segment base>/vdc-<N>.  The base is MORVA_SHMDIR (or set_segment_base);
// unset, it is the runtime base when that lies on a memory filesystem (the segments then sit
// beside the socket, as under a systemd RuntimeDirectory on /run), else a directory of its own
// under /dev/shm named after the runtime base ("/dev/shm/morva" + the base with '/' as '.'), so
// that a RIB never becomes a file on disk and two runtime bases never share segments.
//
// Main window: the address space the main segment may grow into, MORVA_SHM_WINDOW bytes (a
// number with an optional K, M or G suffix), between kMinMainWindow and kMaxMainWindow; the
// server records it in the segment, so clients take it from there.
//
// Filesystem check: MORVA_SHM_FS_CHECK "warn" (default) or "refuse" when the segment directory
// is not memory-backed (tmpfs, ramfs, hugetlbfs).
#pragma once

#include <cstdint>
#include <string>

namespace morva::platform {

// The main window starts at 0x08000000 and must end below valgrind's 0x58000000.
inline constexpr uint32_t kMaxMainWindow = 0x50000000u;
inline constexpr uint32_t kMinMainWindow = 2u << 20;

std::string segment_base();
// The base under /dev/shm for the segments of a runtime base that is not in memory.
std::string derived_segment_base(const std::string& runtime_base);
// The VDC's segment directory.  With `create` (the owner's way) it is made when missing and
// claimed as the runtime directory is (claim_runtime_dir: the server's own, given to the RIB's
// group); without, it is only accepted as runtime_dir() accepts (a reader that finds none finds no
// segments).  Empty with errno set when it is missing or refused (EPERM, logged).
std::string segment_dir(bool create = false);
// Removes the VDC's segment directory when it is empty and is not the runtime directory, and a
// derived base under /dev/shm when that is empty too.
void remove_segment_dir();

// Bytes of the main window; 0 when MORVA_SHM_WINDOW holds no acceptable size (logged).
uint32_t main_window_size();

enum class segment_fs_policy { warn, refuse };
segment_fs_policy segment_fs_check();

// Whether the VDC's segment directory may hold the segments: true on tmpfs or ramfs; false on
// hugetlbfs (logged, errno EMEDIUMTYPE: a tmpfs mounted huge=always gives huge pages instead); on
// another filesystem, logs a warning and returns true, or logs the refusal and returns false
// (EMEDIUMTYPE), as the policy says.
bool segment_filesystem_acceptable();
// The filesystem's name for log lines ("tmpfs", "ext4", ...), from statfs's magic.
const char* filesystem_name(uint64_t magic);
bool memory_filesystem(uint64_t magic);

// A size with an optional K, M or G suffix ("512M", "0x20000000"); false on bad text.
bool parse_size(const char* text, uint64_t* bytes);

// Overrides for programs (command-line options) and tests; false for a value out of range.
void set_segment_base(const std::string& base);
bool set_main_window_size(uint64_t bytes);
void set_segment_fs_check(segment_fs_policy policy);

}  // namespace morva::platform
