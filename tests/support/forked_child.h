// A forked child process steered through two pipes, one byte a word, for tests of what one
// process sees while another holds or waits on something shared.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace morva::test {

// Fails the test run instead of hanging it when a call blocks that must not.
struct HangGuard {
  explicit HangGuard(unsigned seconds) { alarm(seconds); }
  ~HangGuard() { alarm(0); }
};

inline void say(int fd, char c) {
  ASSERT_EQ(write(fd, &c, 1), 1);
}

// The next byte from `fd`, or 0 when none came within `ms`.
inline char hear(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return 0;
  char c = 0;
  return read(fd, &c, 1) == 1 ? c : 0;
}

// Runs body(in, out) in the child, whose result is the child's exit status; the child is
// killed at the end if still running.
class ForkedChild {
 public:
  template <typename Body>
  explicit ForkedChild(Body body) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      _exit(body(down[0], up[1]));
    }
    close(down[0]);
    close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~ForkedChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(to_);
    close(from_);
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  void tell(char c) { say(to_, c); }
  char hear_within(int ms) { return hear(from_, ms); }
  void kill_now() { kill(pid_, SIGKILL); }
  // The child's raw wait status once it ends within `ms` (it is reaped then), or -1.
  int wait_status(int ms) {
    for (int waited = 0; waited <= ms; waited += 5) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      usleep(5000);
    }
    return -1;
  }
  // The child's exit status, or -1 when it was killed or did not end within `ms`.
  int exit_status(int ms) {
    const int status = wait_status(ms);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

}  // namespace morva::test
