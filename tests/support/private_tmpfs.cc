#include "support/private_tmpfs.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morva::test {

PrivateTmpfs::PrivateTmpfs(const std::string& options) {
  // Only the calling thread changes namespace; test bodies and the servers they spawn run there.
  if (unshare(CLONE_NEWNS) != 0) {
    why_ = std::string("no private mount namespace: ") + std::strerror(errno);
    return;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why_ = std::string("mounts cannot be made private: ") + std::strerror(errno);
    return;
  }
  char templ[] = "/tmp/morva-tmpfs-XXXXXX";
  if (mkdtemp(templ) == nullptr) {
    why_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  // Its root is the test's own, as a segment directory must be (tmpfs makes it 1777 otherwise).
  const std::string all = "mode=0700," + options;
  if (mount("morva-test", templ, "tmpfs", MS_NOSUID | MS_NODEV, all.c_str()) != 0) {
    why_ = "mount -t tmpfs -o " + options + ": " + std::strerror(errno);
    rmdir(templ);
    return;
  }
  dir_ = templ;
}

PrivateTmpfs::~PrivateTmpfs() {
  if (dir_.empty()) return;
  umount2(dir_.c_str(), MNT_DETACH);
  rmdir(dir_.c_str());
}

}  // namespace morva::test
