/*
 * Forks a child that owns shared segments and obeys commands, so that a test can attach to them
 * from a separate process. Each OwnerProcess call fills a fixed-size Command, writes it to one
 * pipe and blocks on the other until serve() has run it and sent back a Result, so calls run
 * strictly one at a time. The child keeps its handles in a table keyed by segment name, and a
 * segment must be created before it can be grown, poked or removed. ScratchRuntime supplies the
 * directory and VDC, which must be set before the fork for the child to share them.
 */
#include "shm/shm_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/runtime_sandbox.h"
#include "platform/shm/shm.h"
#include "platform/sys/settings.h"
#include "platform/testing/platform_test.h"

namespace morva::shm_test {
namespace {

enum Op { kCreate = 1, kGrow, kPoke, kRemove, kQuit };

// Sent as raw bytes, which works because both ends are the same program after a fork. Names longer
// than 63 characters are cut.
struct Command {
  int op;
  char name[64];
  uint32_t a;
  uint32_t b;
};

struct Named {
  char name[64];
  morva_shm_handle handle;
};

// A pipe may deliver a record in pieces, so this reads until it is whole. End of file returns
// false, which also ends the child's loop when the parent is gone.
bool read_full(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A null handle marks a free slot, so a failed create or a remove releases its slot without
// further work. With all eight taken, the result is null and the caller answers EINVAL.
morva_shm_handle* find(Named (&named)[8], const char* name, bool add) {
  for (Named& n : named) {
    if (n.handle != nullptr && std::strcmp(n.name, name) == 0) return &n.handle;
  }
  if (!add) return nullptr;
  for (Named& n : named) {
    if (n.handle == nullptr) {
      std::snprintf(n.name, sizeof n.name, "%s", name);
      return &n.handle;
    }
  }
  return nullptr;
}

[[noreturn]] void serve(int in, int out) {
  Named named[8] = {};
  Command c;
  while (read_full(in, &c, sizeof c) && c.op != kQuit) {
    OwnerProcess::Result r{EINVAL, EINVAL};
    morva_shm_handle* h = find(named, c.name, c.op == kCreate);
    if (h != nullptr) {
      errno = 0;
      switch (c.op) {
        case kCreate:
          r.result = sm_create(c.name, c.a, h);
          break;
        case kGrow:
          r.result = sm_grow(*h, c.a);
          break;
        case kPoke: {
          auto* window = reinterpret_cast<unsigned char*>(morva_shm_header(*h));
          // memcpy lets the offset be unaligned.
          std::memcpy(window + c.a, &c.b, sizeof c.b);
          r.result = 0;
          break;
        }
        case kRemove:
          r.result = sm_remove(*h);
          *h = nullptr;
          break;
      }
      r.error = errno;
    }
    if (write(out, &r, sizeof r) != sizeof r) break;
  }
  // _exit skips the exit handlers and stdio buffers inherited from the test process, which would
  // otherwise run or print twice.
  _exit(0);
}

}  // namespace

OwnerProcess::OwnerProcess() {
  int down[2];
  int up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // Each side closes the ends it does not use; a child holding its own write end would never see
    // end of file.
    close(down[1]);
    close(up[0]);
    serve(down[0], up[1]);
  }
  close(down[0]);
  close(up[1]);
  to_child_ = down[1];
  from_child_ = up[0];
}

OwnerProcess::~OwnerProcess() {
  quit();
}

OwnerProcess::Result OwnerProcess::ask(int op, const char* name, uint32_t a, uint32_t b) {
  Command c{};
  c.op = op;
  std::snprintf(c.name, sizeof c.name, "%s", name);
  c.a = a;
  c.b = b;
  // EIO stands if the child has died, so a caller comparing results fails too.
  Result r{EIO, EIO};
  if (write(to_child_, &c, sizeof c) != sizeof c || !read_full(from_child_, &r, sizeof r)) {
    ADD_FAILURE() << "owner process did not answer";
  }
  return r;
}

OwnerProcess::Result OwnerProcess::create(const char* name, uint32_t size) {
  return ask(kCreate, name, size, 0);
}
OwnerProcess::Result OwnerProcess::grow(const char* name, uint32_t size) {
  return ask(kGrow, name, size, 0);
}
OwnerProcess::Result OwnerProcess::poke(const char* name, uint32_t offset, uint32_t value) {
  return ask(kPoke, name, offset, value);
}
OwnerProcess::Result OwnerProcess::remove(const char* name) {
  return ask(kRemove, name, 0, 0);
}

void OwnerProcess::quit() {
  if (pid_ <= 0) return;
  Command c{};
  c.op = kQuit;
  (void)!write(to_child_, &c, sizeof c);
  // Closing before waitpid matters: if the quit command was not delivered, end of file still stops
  // the child. Setting pid_ to -1 makes a second call harmless.
  close(to_child_);
  close(from_child_);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void ScratchRuntime::SetUp() {
  char templ[] = "/tmp/morva-shm-test-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  dir_ = templ;
  platform::set_runtime_base(dir_);
  // Keeps the VDC within 800 to 899, for example 845 for pid 12345, so that parallel test
  // processes rarely meet.
  platform::set_vdc_number(static_cast<uint32_t>(800 + getpid() % 100));
  platform_test::reset();
}

void ScratchRuntime::TearDown() {
  std::error_code ignored;
  test::remove_derived_segment_base();
  std::filesystem::remove_all(dir_, ignored);
}

namespace {
const void* g_expected_fault;

void on_fault(int, siginfo_t* info, void*) {
  _exit(info->si_addr == g_expected_fault ? 42 : 43);
}
}  // namespace

int run_expecting_fault(void (*body)(void*), void* arg, const void* expected_address) {
  // The child inherits the mappings, so addresses from the test are valid in `body`, and the fault
  // ends only the child. Death by another signal returns its negative number.
  const pid_t pid = fork();
  if (pid == 0) {
    g_expected_fault = expected_address;
    struct sigaction sa {};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
    body(arg);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace morva::shm_test
