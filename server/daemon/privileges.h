// Starting as root and serving as an unprivileged user: root makes the runtime base (it may lie
// where only root can create, as /run does) and gives it to the user, clears what an earlier
// root server of the VDC left under the user's feet, then the process becomes the user for good.
#pragma once

#include <sys/types.h>

#include <string>

namespace morva::server {

struct ServeAs {
  uid_t uid;
  gid_t gid;
};

// The user (name or number) and its group: its primary group, or `group` when the user has no
// entry.  False with a message in *error.
bool resolve_user(const std::string& user, gid_t group, ServeAs* as, std::string* error);

// Run as root, before anything else is made: the runtime base becomes the user's, a start-up
// semaphore of the VDC that is not the user's goes, then the process takes the user's ids (and
// only `group` besides its own) and cannot take root back.  False with a message in *error.
bool become_user(const ServeAs& as, gid_t group, uint32_t vdc, std::string* error);

}  // namespace morva::server
