// Whether a runtime file may be used: the VDC's directories, the socket, the segments and the
// start-up semaphore must belong to the RIB server's user (or root) and be writable by nobody
// else, or another local user could replace the RIB, cut clients off or hold them at the gate.
//
// The server's user is this process's own (for the server), or the owner of the runtime base
// directory once that directory is accepted (for clients).  A refusal leaves errno EPERM and a
// text naming the file and what was wrong, which the caller puts into its catalogue line.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace morva::platform {

// Who may write a file besides its owner.
enum class Writers : unsigned char {
  owner,  // nobody else: directories, the RIB's read-only segments, the semaphore
  group,  // the group too: what every client writes (the lock segment's reader slots)
};

// True for root, this process's effective user and the server's user.
bool owner_trusted(uid_t uid);
// The owner of the accepted runtime base directory, or this process's effective user before one
// has been accepted.
uid_t server_uid();
void set_server_uid(uid_t uid);

// Null when the file may be used; otherwise what is wrong with it ("owned by uid 65534, not by
// the RIB server's user", "writable by others", ...).  Never a symbolic link.
const char* file_refusal(const struct stat& st, Writers writers);

// Checks the file at path with lstat; false with errno EPERM (and the refusal noted) when it is
// refused, false with the stat error when it cannot be read.
bool file_trusted(const char* path, Writers writers);
bool fd_trusted(int fd, const char* path, Writers writers);

// The last refusal made by this thread: "<path>: <what was wrong>", empty when none.
void note_refusal(const char* path, const char* what);
const char* last_refusal();
const char* last_refused_path();
const char* last_refusal_what();

// The file behind a named POSIX semaphore ("/name" lives at /dev/shm/sem.name), NUL-terminated
// into path; false when it does not fit.
inline constexpr size_t kSemFileMax = 64;
bool semaphore_file(const char* name, char (&path)[kSemFileMax]);

}  // namespace morva::platform
