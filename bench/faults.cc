// The fault benchmark: each fault a RIB's processes can meet, run many times against a real
// morvad, with what happened counted: readers and start-ups that hung and how long they took to
// give up, torn reads, crashes, reads that a writer changed under a hold, how long a stopped
// reader holds the server's writes back, whether the server outlives a full filesystem, and how
// many routes beyond the window were lost without the client being told.  The goal for every
// count is 0.  Every trial is bounded: a client that does not finish in time is counted as hung
// and killed.
//
//   bench_faults [--trials N] [--only NAME]      NAME: kill restart slots pidns stop fullfs window
#include <arpa/inet.h>
#include <morva/morva.h>
#include <morva/records.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/shm/segment_settings.h"
#include "platform/sys/settings.h"
#include "platform/transport/mts.h"
#include "tests/support/numbered_routes.h"
#include "tests/support/vdc_claim.h"

extern char** environ;

namespace {

constexpr uint32_t kTable = 0x80000001u;

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void sleep_ms(double ms) {
  const timespec t{time_t(ms / 1000), long(ms * 1e6) % 1000000000L};
  nanosleep(&t, nullptr);
}

// What the children of one trial tell the parent, in memory shared across fork.
struct Board {
  std::atomic<int> stop;
  std::atomic<int> holding;        // a reader holds the lock (stopped-reader trials)
  std::atomic<double> kill_at;     // when the server was killed, 0 before
  std::atomic<double> after_kill;  // a reader's first call returned after the kill
  std::atomic<int> refused_after_kill;
  std::atomic<long> reads;
  std::atomic<long> torn;
  std::atomic<long> changed_holds;  // holds under which the RIB changed
  std::atomic<long> holds;
  std::atomic<long> refusals;
  std::atomic<double> landed_ms;  // a write's delay behind a stopped reader
  std::atomic<int> learned;       // the stopped reader's release or next acquire said 0
  std::atomic<double> value;      // a child's one figure (a start-up's time, a registration's)
  std::atomic<int> ok;
};
Board* board = nullptr;

// ---- the server ----------------------------------------------------------------------------

struct Server {
  uint32_t vdc = 0;
  std::string base;  // runtime base
  std::vector<std::string> extra;
  pid_t pid = -1;

  bool prepare() {
    vdc = morva::test::claim_vdc(3000, 2000);
    char templ[] = "/tmp/morva-faults-XXXXXX";
    if (vdc == 0 || mkdtemp(templ) == nullptr) return false;
    base = templ;
    return true;
  }
  bool start() {
    std::vector<std::string> args = {MORVAD_PATH, "--vdc", std::to_string(vdc), "--rundir", base};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, MORVAD_PATH, nullptr, nullptr, argv.data(), environ) != 0) return false;
    const double until = now_ms() + 10000;
    while (morva::test::gate_value(vdc) < 1) {
      if (waitpid(pid, nullptr, WNOHANG) == pid || now_ms() > until) {
        kill(pid, SIGKILL);
        pid = -1;
        return false;
      }
      sleep_ms(2);
    }
    return true;
  }
  bool alive() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
  // The exit status (128 + signal), or -1 when it had to be killed.
  int stop(int signal) {
    if (pid <= 0) return -1;
    kill(pid, signal);
    int status = 0;
    const double until = now_ms() + 5000;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (now_ms() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
      }
      sleep_ms(1);
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // A clean stop removes the segments; on a filesystem of its own a killed server's would stay
  // and leave the next one no room.
  void finish() {
    if (pid > 0) stop(SIGTERM);
    sem_unlink(morva::test::gate_name(vdc).c_str());
    std::error_code ignored;
    for (size_t i = 0; i + 1 < extra.size(); ++i) {
      if (extra[i] == "--shm-dir") {
        std::filesystem::remove_all(extra[i + 1] + "/vdc-" + std::to_string(vdc), ignored);
      }
    }
    std::filesystem::remove_all(morva::platform::derived_segment_base(base), ignored);
    std::filesystem::remove_all(base, ignored);
  }
};

// ---- clients, each a forked child ----------------------------------------------------------

// Runs `body` in a child pointed at the server's VDC; its pid.
pid_t child(const Server& s, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  morva::platform::set_vdc_number(s.vdc);
  morva::platform::set_runtime_base(s.base);
  _exit(body());
}

// The child's exit status within `ms` (128 + signal), or -1 for one that hung (then killed).
int wait_for(pid_t pid, double ms) {
  const double until = now_ms() + ms;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (now_ms() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    sleep_ms(1);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

morva_pib* register_client(const char* name) {
  const mts_address rib{MTS_RIB_NODE, MTS_RIB_SAP};
  uint32_t handle = MTS_NO_HANDLE;
  if (mts_open(&rib, &handle) != 0) return nullptr;
  morva_reg_info info{};
  info.name = name;
  info.mts_handle = handle;
  info.client_type = 4;
  return morva_register(&info);
}

bool send_routes(morva_pib* client, uint32_t first, uint32_t count) {
  const auto recs = morva::test::numbered_routes(kTable, first, count);
  return morva_add_route_buf(client, recs.data(), count, 0) == 1;
}

bool delete_routes(morva_pib* client, uint32_t first, uint32_t count) {
  const auto recs = morva::test::numbered_deletions(kTable, first, count);
  return morva_delete_route_buf(client, recs.data(), count, 0) == 1;
}

bool has_route(uint32_t i) {
  uint8_t p[16];
  morva::test::numbered_prefix(i, p);
  return morva_get_route(kTable, p, morva::test::kNumberedLength) != nullptr;
}

// One route read under a hold the caller has: absent, whole, or torn (a metric that is not its
// index, as a freed or half-written record would give).
bool torn_route(uint32_t i) {
  uint8_t p[16];
  morva::test::numbered_prefix(i, p);
  morva_rte* rte = morva_get_route(kTable, p, morva::test::kNumberedLength);
  if (rte == nullptr) return false;
  const auto* nh = morva_link_to<morva_nh>(rte->paths);
  return nh != nullptr && nh->metric != i;
}

// Adds and deletes routes in [0, span) until the board says stop or the server is gone.
int churn(uint32_t span, const char* name) {
  if (morva_api_init() != 1) return 2;
  morva_pib* client = register_client(name);
  if (client == nullptr) return 3;
  for (uint32_t round = 0; !board->stop.load(); ++round) {
    const uint32_t first = (round * 1000) % span;
    if (!send_routes(client, first, 1000)) return 0;
    if (round % 3 == 2 && !delete_routes(client, first, 500)) return 0;
  }
  return 0;
}

// Reads routes of [0, span) under brackets until told to stop, counting torn reads; after the
// server's kill, notes when a read call first returns and whether an acquire was refused.
int read_routes(uint32_t span) {
  if (morva_api_init() != 1) return 2;
  uint32_t seed = uint32_t(getpid());
  while (!board->stop.load()) {
    const double started = now_ms();
    const int granted = morva_acquire_rdlock();
    for (int k = 0; k < 100; ++k) {
      seed = seed * 1103515245u + 12345u;
      if (torn_route(seed % span)) board->torn.fetch_add(1);
    }
    morva_release_rdlock();
    board->reads.fetch_add(100);
    const double kill_at = board->kill_at.load();
    if (kill_at > 0 && started >= kill_at && board->after_kill.load() == 0) {
      board->after_kill.store(now_ms());
      if (!granted) board->refused_after_kill.store(1);
    }
  }
  return 0;
}

uint32_t route_count() {
  const morva_tib* tib = morva_get_tib_by_tid(kTable);
  return tib == nullptr ? 0 : tib->route_count;
}

// Holds the read lock `count` times for `ms` each and counts the holds under which the table
// changed: a working lock lets no write land during a hold.
void probe_holds(int count, double ms) {
  for (int h = 0; h < count && !board->stop.load(); ++h) {
    morva_acquire_rdlock();
    const uint32_t before = route_count();
    sleep_ms(ms);
    const uint32_t after = route_count();
    morva_release_rdlock();
    board->holds.fetch_add(1);
    if (before != after) board->changed_holds.fetch_add(1);
  }
}

// ---- reporting -----------------------------------------------------------------------------

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

void reset_board() {
  std::memset(static_cast<void*>(board), 0, sizeof *board);
}

// A fresh server and board for one trial; false (cleaned up) when the server does not start.
bool begin_trial(Server& s) {
  if (!s.prepare() || !s.start()) {
    s.finish();
    return false;
  }
  reset_board();
  return true;
}

// Stops the trial's loader and adds the board's hold counts to the fault's.
void end_hold_trial(Server& s, pid_t loader, long* changed, long* holds) {
  board->stop.store(1);
  wait_for(loader, 2000);
  *changed += board->changed_holds.load();
  *holds += board->holds.load();
  s.finish();
}

// ---- the faults ----------------------------------------------------------------------------

// The server killed while it writes under load.
void kill_under_load(int trials) {
  int done = 0, readers_hung = 0, startups_hung = 0, crashes = 0, refused = 0;
  long torn = 0, reads = 0;
  std::vector<double> reader_ms, startup_ms;
  for (int t = 0; t < trials; ++t) {
    Server s;
    if (!begin_trial(s)) continue;
    const pid_t loader = child(s, [] { return churn(20000, "loader"); });
    const pid_t reader = child(s, [] { return read_routes(20000); });
    sleep_ms(200 + 20 * (t % 5));
    board->kill_at.store(now_ms());
    s.stop(SIGKILL);
    const double kill_at = board->kill_at.load();
    const pid_t startup = child(s, [] {
      const double t0 = now_ms();
      morva_api_init();
      board->value.store(now_ms() - t0);
      return 0;
    });
    const int startup_status = wait_for(startup, 5000);
    if (startup_status < 0) ++startups_hung;
    if (startup_status == 0) startup_ms.push_back(board->value.load());
    const double until = now_ms() + 5000;
    while (board->after_kill.load() == 0 && now_ms() < until) sleep_ms(1);
    const double after = board->after_kill.load();
    if (after == 0) {
      ++readers_hung;
    } else {
      reader_ms.push_back(after - kill_at);
    }
    refused += board->refused_after_kill.load();
    board->stop.store(1);
    const int rs = wait_for(reader, 2000);
    if (rs > 128) ++crashes;
    wait_for(loader, 2000);
    torn += board->torn.load();
    reads += board->reads.load();
    s.finish();
    ++done;
  }
  std::printf(
      "server killed under load: %d trials, readers hung %d, reader's next call returned after "
      "p50 %.1f ms max %.1f ms (acquire refused in %d), start-ups hung %d, start-up returned "
      "after p50 %.1f ms max %.1f ms, torn reads %ld of %ld, reader crashes %d\n",
      done, readers_hung, percentile(reader_ms, 0.5), percentile(reader_ms, 1.0), refused,
      startups_hung, percentile(startup_ms, 0.5), percentile(startup_ms, 1.0), torn, reads,
      crashes);
}

// The server killed and restarted; a client re-initialises and reads while the new one writes.
void restart_reinit(int trials) {
  int done = 0, hung = 0, failed = 0;
  long changed = 0, holds = 0;
  for (int t = 0; t < trials; ++t) {
    Server s;
    if (!begin_trial(s)) continue;
    const pid_t client = child(s, [] {
      if (morva_api_init() != 1 || register_client("reader") == nullptr) return 2;
      while (board->holding.load() == 0) sleep_ms(1);  // told: the new server is up
      morva_api_close();
      if (morva_api_init() != 1) return 3;
      probe_holds(20, 10);
      return 0;
    });
    sleep_ms(50);
    s.stop(SIGKILL);
    // The dead server's gate stays open; without it the new server's own shows when it is ready
    // (a client re-initialising before then is told the server has ended, and fails).
    sem_unlink(morva::test::gate_name(s.vdc).c_str());
    if (!s.start()) {
      kill(client, SIGKILL);
      wait_for(client, 1000);
      s.finish();
      continue;
    }
    const pid_t loader = child(s, [] { return churn(20000, "loader"); });
    board->holding.store(1);
    const int cs = wait_for(client, 10000);
    if (cs < 0) ++hung;
    if (cs > 0) ++failed;
    end_hold_trial(s, loader, &changed, &holds);
    ++done;
  }
  std::printf(
      "restart with re-initialising client: %d trials, re-init hung %d, failed %d, holds under "
      "which the new server wrote %ld of %ld\n",
      done, hung, failed, changed, holds);
}

// Every reader slot taken by one process's threads; one more reader reads while the server
// grows the main segment.
void slots_full(int trials) {
  int done = 0, crashes = 0, hung = 0;
  long refusals = 0;
  for (int t = 0; t < trials; ++t) {
    Server s;
    if (!begin_trial(s)) continue;
    const pid_t readers = child(s, [] {
      if (morva_api_init() != 1) return 2;
      std::vector<pthread_t> threads(1024);
      for (pthread_t& th : threads) {
        pthread_create(&th, nullptr, [](void*) -> void* {
          morva_acquire_rdlock();
          morva_release_rdlock();
          while (!board->stop.load()) sleep_ms(5);
          return nullptr;
        }, nullptr);
      }
      sleep_ms(100);
      for (uint32_t round = 0; !board->stop.load(); ++round) {
        if (!morva_acquire_rdlock()) board->refusals.fetch_add(1);
        for (uint32_t k = 0; k < 200; ++k) torn_route((round * 977 + k * 131) % 200000);
        morva_release_rdlock();
      }
      for (pthread_t& th : threads) pthread_join(th, nullptr);
      return 0;
    });
    const pid_t loader = child(s, [] {
      if (morva_api_init() != 1) return 2;
      morva_pib* c = register_client("grower");
      for (uint32_t b = 0; c != nullptr && b < 100 && !board->stop.load(); ++b) {
        if (!send_routes(c, b * 2000, 2000)) break;
      }
      return 0;
    });
    wait_for(loader, 20000);
    sleep_ms(200);
    board->stop.store(1);
    const int rs = wait_for(readers, 5000);
    if (rs > 128) ++crashes;
    if (rs < 0) ++hung;
    refusals += board->refusals.load();
    s.finish();
    ++done;
  }
  std::printf(
      "reader slots full under growth: %d trials, crashes %d, hung %d, refused acquires %ld\n",
      done, crashes, hung, refusals);
}

// A reader in a PID namespace of its own holds the lock while the server writes.
void pid_namespace_reader(int trials) {
  int done = 0, hung = 0, failed = 0, unregistered = 0;
  long changed = 0, holds = 0;
  std::vector<double> register_ms;
  for (int t = 0; t < trials; ++t) {
    Server s;
    if (!begin_trial(s)) continue;
    const pid_t outer = child(s, [] {
      if (unshare(CLONE_NEWPID) != 0) return 9;
      const pid_t inner = fork();  // pid 1 of the new namespace
      if (inner == 0) {
        if (morva_api_init() != 1) _exit(2);
        const double t0 = now_ms();
        const bool registered = register_client("contained") != nullptr;
        board->value.store(now_ms() - t0);
        board->ok.store(registered);
        probe_holds(20, 10);
        _exit(0);
      }
      int status = 0;
      waitpid(inner, &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    });
    const pid_t loader = child(s, [] { return churn(20000, "loader"); });
    const int os = wait_for(outer, 15000);
    if (os == 9) {
      std::printf("reader in a PID namespace: no PID namespace here (%s)\n", strerror(EPERM));
      board->stop.store(1);
      wait_for(loader, 2000);
      s.finish();
      return;
    }
    if (os < 0) ++hung;
    if (os > 0) ++failed;
    if (os == 0 && board->ok.load()) register_ms.push_back(board->value.load());
    if (os == 0 && !board->ok.load()) ++unregistered;
    end_hold_trial(s, loader, &changed, &holds);
    ++done;
  }
  std::printf(
      "reader in a PID namespace: %d trials, hung %d, failed %d, registrations refused %d "
      "(others p50 %.1f ms), holds under which the server wrote %ld of %ld\n",
      done, hung, failed, unregistered, percentile(register_ms, 0.5), changed, holds);
}

// A reader stopped (SIGSTOP) while it holds the lock: how long until the server's write lands.
void stopped_reader(int trials) {
  int done = 0, never = 0, learned = 0;
  std::vector<double> landed;
  for (int t = 0; t < trials; ++t) {
    Server s;
    if (!begin_trial(s)) continue;
    // The writer registers first: a registration is a write too, and would take the wait.
    const pid_t writer = child(s, [t] {
      if (morva_api_init() != 1) return 2;
      morva_pib* c = register_client("writer");
      if (c == nullptr) return 3;
      board->ok.store(1);
      while (board->holding.load() == 0) sleep_ms(1);
      sleep_ms(5);
      const double t0 = now_ms();
      if (!send_routes(c, 100000 + uint32_t(t), 1)) return 4;
      while (now_ms() - t0 < 8000) {
        morva_acquire_rdlock();
        const bool there = has_route(100000 + uint32_t(t));
        morva_release_rdlock();
        if (there) {
          board->landed_ms.store(now_ms() - t0);
          return 0;
        }
        sleep_ms(1);
      }
      return 5;
    });
    const double until = now_ms() + 5000;
    while (board->ok.load() == 0 && now_ms() < until) sleep_ms(1);
    const pid_t reader = child(s, [] {
      if (morva_api_init() != 1) return 2;
      morva_acquire_rdlock();
      board->holding.store(1);
      raise(SIGSTOP);
      const int released = morva_release_rdlock();
      const int again = morva_acquire_rdlock();
      if (again) morva_release_rdlock();
      board->learned.store(!released || !again);
      return 0;
    });
    const int ws = wait_for(writer, 10000);
    if (ws == 0) {
      landed.push_back(board->landed_ms.load());
    } else {
      ++never;
    }
    kill(reader, SIGCONT);
    wait_for(reader, 3000);
    learned += board->learned.load();
    s.finish();
    ++done;
  }
  std::printf(
      "stopped reader holding the lock: %d trials, write landed after p50 %.0f ms p99 %.0f ms, "
      "never within 8 s %d, reader told of its eviction %d\n",
      done, percentile(landed, 0.5), percentile(landed, 0.99), never, learned);
}

// Loads a client with `batches` of 10,000 routes and waits until the server has applied them
// (the convergence signal, sent last, shows); the routes the server kept into board->value.
int load_and_count(uint32_t batches) {
  if (morva_api_init() != 1) return 2;
  morva_pib* c = register_client("filler");
  if (c == nullptr) return 3;
  for (uint32_t b = 0; b < batches; ++b) {
    if (!send_routes(c, b * 10000, 10000)) return 4;
  }
  morva_clt_set_converged(kTable, c);
  const double until = now_ms() + 20000;
  while (morva_clt_is_converged(kTable, "filler") != 1) {
    if (now_ms() > until) return 5;
    sleep_ms(2);
  }
  morva_acquire_rdlock();
  board->value.store(route_count());
  morva_release_rdlock();
  return 0;
}

// The segments' filesystem fills up while a client loads routes and another reads.
void full_filesystem(int trials) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    std::printf("full filesystem: no private mount namespace (%s)\n", strerror(errno));
    return;
  }
  char dir[] = "/tmp/morva-faults-fs-XXXXXX";
  if (mkdtemp(dir) == nullptr ||
      mount("morva-faults", dir, "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0700") != 0) {
    std::printf("full filesystem: cannot mount a tmpfs (%s)\n", strerror(errno));
    return;
  }
  int done = 0, exits = 0, hung = 0;
  for (int t = 0; t < trials; ++t) {
    Server s;
    s.extra = {"--shm-dir", dir};
    morva::platform::set_segment_base(dir);
    if (!begin_trial(s)) continue;
    const pid_t reader = child(s, [] { return read_routes(80000); });
    const pid_t loader = child(s, [] { return load_and_count(8); });
    const int ls = wait_for(loader, 25000);
    if (!s.alive()) ++exits;
    board->stop.store(1);
    const int rs = wait_for(reader, 3000);
    if (ls < 0 || rs < 0) ++hung;
    s.finish();
    ++done;
  }
  umount2(dir, MNT_DETACH);
  rmdir(dir);
  morva::platform::set_segment_base("");
  std::printf("full filesystem (8 MiB tmpfs, 80,000 routes offered): %d trials, server exits %d, "
              "clients hung %d\n",
              done, exits, hung);
}

// A load past the main window: routes the server could not store, and how many of them the
// client could have learned of.
void past_the_window(int trials) {
  int done = 0, hung = 0;
  long sent = 0, kept = 0;
  for (int t = 0; t < trials; ++t) {
    Server s;
    s.extra = {"--shm-window", "8M"};
    if (!s.prepare() || !s.start()) {
      std::printf("load past the window: morvad does not start with --shm-window 8M\n");
      s.finish();
      return;
    }
    reset_board();
    const pid_t loader = child(s, [] { return load_and_count(8); });
    const int ls = wait_for(loader, 25000);
    if (ls != 0) {
      ++hung;
    } else {
      sent += 80000;
      kept += long(board->value.load());
    }
    s.finish();
    ++done;
  }
  // The library has no per-client count of refused records to read back yet, so every route the
  // server did not keep is lost without the client being told.
  std::printf(
      "load past the window (8 MiB window, 80,000 routes offered): %d trials, clients hung %d, "
      "routes kept %ld of %ld, lost without a refusal the client can read %ld\n",
      done, hung, kept, sent, sent - kept);
}

}  // namespace

int main(int argc, char** argv) {
  int trials = 10;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--trials") == 0 && i + 1 < argc) {
      trials = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--benchmark_list_tests") == 0 ||
               std::strcmp(argv[i], "--benchmark_list_tests=true") == 0) {
      for (const char* name : {"kill", "restart", "slots", "pidns", "stop", "fullfs", "window"}) {
        std::printf("%s\n", name);
      }
      return 0;
    } else {
      std::fprintf(stderr, "usage: %s [--trials N] [--only kill|restart|slots|pidns|stop|fullfs|"
                   "window]\n", argv[0]);
      return 2;
    }
  }
  void* shared = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                      -1, 0);
  if (shared == MAP_FAILED) return 1;
  board = new (shared) Board{};
  // A client killed mid-send must not take the benchmark with it.
  signal(SIGPIPE, SIG_IGN);
  const struct {
    const char* name;
    void (*run)(int);
  } faults[] = {
      {"kill", kill_under_load},  {"restart", restart_reinit}, {"slots", slots_full},
      {"pidns", pid_namespace_reader}, {"stop", stopped_reader}, {"window", past_the_window},
      // Last: it moves this process into a mount namespace of its own.
      {"fullfs", full_filesystem},
  };
  for (const auto& f : faults) {
    if (!only.empty() && only != f.name) continue;
    const double t0 = now_ms();
    f.run(trials);
    std::printf("  (%s: %.1f s)\n", f.name, (now_ms() - t0) / 1000);
    std::fflush(stdout);
  }
  return 0;
}
