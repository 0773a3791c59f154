// A small tmpfs of the test's own, mounted in a mount namespace private to this process (and the
// children it starts from now on), so a test can fill a filesystem without touching the host's.
#pragma once

#include <string>

namespace morva::test {

class PrivateTmpfs {
 public:
  // Mounts a tmpfs with the given mount options ("size=8m", "size=8m,huge=always") on a fresh
  // directory; ok() is false with why() set when this process may not mount.
  explicit PrivateTmpfs(const std::string& options);
  ~PrivateTmpfs();
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  bool ok() const { return !dir_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string why_;
};

}  // namespace morva::test
