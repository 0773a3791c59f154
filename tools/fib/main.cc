// morva-fib: programs the best paths of RIB tables into kernel routing tables over rtnetlink,
// and feeds the kernel's own routes into the RIB.  A client of the RIB like any routing process:
// it registers, subscribes to best-path notifications and reads the RIB through the library.
#include <CLI/CLI.hpp>
#include <morva/morva.h>
#include <morva/records.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <morva/transport.h>
#include <poll.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <set>
#include <unordered_set>
#include <vector>

#include "fib/fib_log.h"
#include "fib/fib_sync.h"
#include "fib/kernel_import.h"
#include "fib/route_socket.h"
#include "platform/intf/im.h"
#include "platform/transport/mts.h"

namespace morva::fib {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 2;
// Prefixes reconciled under one hold of the reader lock; their requests go out after it.
constexpr size_t kPrefixesPerLock = 2048;
// A restarted morva-fib sends the kernel's routes again within this time; until then the RIB
// keeps the ones it had, so a restart does not flap them.
constexpr uint32_t kImportStaleSeconds = 30;

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

struct Options {
  std::string client = "morva-fib";
  std::vector<std::string> tables;   // RIB[:KERNEL]
  std::vector<std::string> imports;  // KERNEL[:RIB]
  std::string import_client = "kernel";
  std::vector<std::string> interfaces;  // IOD=NAME
  uint32_t protocol = 200;
  uint32_t metric = 20;
  std::string on_exit = "keep";
  bool once = false;
};

bool number(const std::string& text, uint32_t* out) {
  if (text.empty() || text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno || *end || v > 0xFFFFFFFFull) return false;
  *out = uint32_t(v);
  return true;
}

// "A[:B]" with B defaulting to `fallback`.
bool pair_of(const std::string& text, uint32_t fallback, uint32_t* a, uint32_t* b) {
  const size_t colon = text.find(':');
  if (!number(text.substr(0, colon), a)) return false;
  *b = fallback;
  return colon == std::string::npos || number(text.substr(colon + 1), b);
}

bool register_interfaces(const std::vector<std::string>& specs) {
  for (const std::string& s : specs) {
    const size_t eq = s.find('=');
    uint32_t iod = 0;
    if (eq == std::string::npos || !number(s.substr(0, eq), &iod) || eq + 1 == s.size() ||
        !im_register_interface(iod, s.substr(eq + 1).c_str(), IM_KIND_BROADCAST)) {
      fib_log(LOG_ERR, "bad --interface %s (IOD=NAME)", s.c_str());
      return false;
    }
  }
  return true;
}

morva_pib* register_client(const std::string& name, uint32_t handle) {
  morva_reg_info info{};
  info.name = name.c_str();
  info.mts_handle = handle;
  morva_pib* pib = morva_register(&info);
  if (pib == nullptr) fib_log(LOG_ERR, "the RIB server did not register client \"%s\"", name.c_str());
  return pib;
}

// The server applies one handle's requests in order: once a convergence mark sent after the
// subscriptions shows, they are in.
bool wait_until_applied(morva_pib* client, uint32_t table, const std::string& name) {
  if (morva_clt_set_converged(table, client) != 1) return false;
  for (int i = 0; i < 1000 && !g_stop; ++i) {
    if (morva_clt_is_converged(table, name.c_str()) == 1) return true;
    usleep(10000);
  }
  return false;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class Daemon {
 public:
  explicit Daemon(const Options& o) : options_(o) {}
  int run();

 private:
  bool start();
  bool sync_all();
  bool read_notifications();
  void apply_pending();
  void on_kernel_event(const nlmsghdr* m);
  void read_kernel_events();
  void consume_kernel_events();
  void finish();

  const Options& options_;
  uint32_t handle_ = MTS_NO_HANDLE;
  morva_pib* client_ = nullptr;
  morva_pib* kernel_client_ = nullptr;
  RouteSocket requests_;
  RouteSocket events_;
  std::vector<std::unique_ptr<FibSync>> syncs_;
  std::vector<std::unordered_set<Prefix, PrefixHash>> pending_;
  std::unique_ptr<KernelImport> import_;
  InterfaceMap interfaces_;
  std::set<uint32_t> links_down_;
  bool resync_ = false;  // a link came up: what it refused before may be taken now
  bool failed_ = false;  // it stops because it lost the server or could not wait for changes
  void lose_server() {
    failed_ = true;
    g_stop = 1;
  }
  bool lost_events_ = false;
  uint32_t last_seq_ = 0;  // of the last notification for our client
  std::vector<uint8_t> message_ = std::vector<uint8_t>(MORVA_RECEIVE_MAX);
};

bool Daemon::start() {
  mts_address server{MTS_RIB_NODE, MTS_RIB_SAP};
  if (mts_open(&server, &handle_) != 0) {
    fib_log(LOG_ERR, "no RIB server answers (%s)", std::strerror(errno));
    return false;
  }
  if (!morva_api_init()) {
    fib_log(LOG_ERR, "the library could not start against the RIB server");
    return false;
  }
  client_ = register_client(options_.client, handle_);
  if (client_ == nullptr) return false;
  // Events are watched before anything is read, so that no change falls between.
  if (!requests_.open() || !events_.open(RTMGRP_IPV6_ROUTE | RTMGRP_LINK | RTMGRP_IPV6_IFADDR)) {
    fib_log(LOG_ERR, "no netlink route socket: %s", std::strerror(errno));
    return false;
  }
  (void)requests_.dump_links([this](uint32_t ifindex, uint32_t flags) {
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING)) links_down_.insert(ifindex);
  });
  RibPolicy policy;
  policy.interfaces = &interfaces_;
  policy.kernel_client = options_.imports.empty() ? "" : options_.import_client;
  std::vector<std::string> tables = options_.tables;
  if (tables.empty()) tables.push_back("0x80000001");
  for (const std::string& t : tables) {
    uint32_t rib = 0, kernel = 0;
    if (!pair_of(t, RT_TABLE_MAIN, &rib, &kernel) || kernel == 0) {
      fib_log(LOG_ERR, "bad --table %s (RIB[:KERNEL])", t.c_str());
      return false;
    }
    KernelTarget target{kernel, uint8_t(options_.protocol), options_.metric};
    syncs_.push_back(std::make_unique<FibSync>(requests_, rib, target, policy));
    // The kernel tells every listener of our own changes too; they are taken as they come, or
    // a large sync would overrun the event socket.
    syncs_.back()->set_after_flush([this] { consume_kernel_events(); });
    if (morva_notify_request(client_, rib, nullptr, rib) != 1) {
      fib_log(LOG_ERR, "could not subscribe to table 0x%08x", rib);
      return false;
    }
  }
  pending_.resize(syncs_.size());
  if (!wait_until_applied(client_, syncs_[0]->rib_table(), options_.client)) {
    fib_log(LOG_ERR, "the RIB server did not take the subscriptions");
    return false;
  }
  if (!options_.imports.empty()) {
    std::vector<ImportTable> imports;
    for (const std::string& t : options_.imports) {
      ImportTable it{};
      if (!pair_of(t, syncs_[0]->rib_table(), &it.kernel_table, &it.rib_table)) {
        fib_log(LOG_ERR, "bad --import %s (KERNEL[:RIB])", t.c_str());
        return false;
      }
      imports.push_back(it);
    }
    kernel_client_ = register_client(options_.import_client, handle_);
    if (kernel_client_ == nullptr) return false;
    (void)morva_set_pib_stale_time(kernel_client_, kImportStaleSeconds);
    import_ = std::make_unique<KernelImport>(requests_, kernel_client_, imports,
                                             uint8_t(options_.protocol));
    if (!import_->full_import()) return false;
    for (const ImportTable& it : imports) morva_clt_set_converged(it.rib_table, kernel_client_);
    fib_log(LOG_INFO, "fed %zu kernel routes into the RIB as client \"%s\"", import_->imported(),
            options_.import_client.c_str());
  }
  return true;
}

// Adopts what the kernel holds of ours and brings it in line with the RIB, touching nothing that
// is already right.
bool Daemon::sync_all() {
  bool ok = true;
  for (auto& sync : syncs_) {
    const auto start = std::chrono::steady_clock::now();
    if (!sync->adopt_kernel_state()) {
      fib_log(LOG_ERR, "could not read the kernel's routes: %s", std::strerror(errno));
      return false;
    }
    const size_t found = sync->programmed();
    sync->reset_stats();
    ok = sync->full_sync(client_) && ok;
    const SyncStats& s = sync->stats();
    fib_log(LOG_INFO,
            "synced table 0x%08x: %zu routes in the kernel before, %zu now; %llu unchanged, %llu "
            "installed, %llu removed, %llu refused in %.3f s",
            sync->rib_table(), found, sync->programmed(), (unsigned long long)s.unchanged,
            (unsigned long long)s.replaced, (unsigned long long)s.deleted,
            (unsigned long long)s.refused, seconds_since(start));
  }
  return ok;
}

// Takes every notification waiting, acknowledges it at once (so the server's backlog for us
// stays short) and remembers its prefixes.
bool Daemon::read_notifications() {
  for (;;) {
    uint32_t length = 0;
    if (morva_receive(client_, message_.data(), uint32_t(message_.size()), 0, &length) != 1) {
      if (errno == ETIMEDOUT || errno == EINTR || errno == EMSGSIZE) return true;
      fib_log(LOG_ERR, "lost the RIB server: %s", std::strerror(errno));
      return false;
    }
    const uint8_t* msg = message_.data();
    if (length < sizeof(morva_batch_hdr)) continue;
    morva_batch_hdr hdr;
    std::memcpy(&hdr, msg, sizeof hdr);
    if (hdr.client != morva_ptr_link(client_)) continue;
    // The server numbers our notifications one by one, also those it had to drop: a gap means
    // changes we never heard of, and only a full sync finds them.
    if (last_seq_ != 0 && hdr.buf_addr != last_seq_ + 1) {
      fib_log(LOG_WARNING, "missed %u notifications; syncing again", hdr.buf_addr - last_seq_ - 1);
      resync_ = true;
    }
    last_seq_ = hdr.buf_addr;
    if (hdr.hdr.minor != MORVA_NFY_ROUTES) continue;
    (void)morva_send_notify_ack(&hdr, 1);
    const size_t fit = (length - sizeof hdr) / sizeof(morva_route_nfy_rec);
    const uint8_t* base = msg + sizeof hdr;
    for (size_t i = 0; i < hdr.count && i < fit; ++i) {
      morva_route_nfy_rec rec;
      std::memcpy(&rec, base + i * sizeof rec, sizeof rec);
      for (size_t s = 0; s < syncs_.size(); ++s) {
        if (syncs_[s]->rib_table() != rec.table_id) continue;
        Prefix p;
        std::memcpy(p.addr.data(), rec.prefix, 16);
        p.len = rec.prefix_len;
        pending_[s].insert(p);
      }
    }
  }
}

void Daemon::apply_pending() {
  for (size_t s = 0; s < syncs_.size(); ++s) {
    auto& pending = pending_[s];
    while (!pending.empty()) {
      morva_acquire_rdlock();
      for (size_t n = 0; n < kPrefixesPerLock && !pending.empty(); ++n) {
        syncs_[s]->prefix_changed(*pending.begin());
        pending.erase(pending.begin());
      }
      morva_release_rdlock();
      if (!syncs_[s]->flush()) resync_ = true;
      // Between batches the server's notifications are taken, so none waits unacknowledged.
      if (!read_notifications()) lose_server();
    }
  }
}

void Daemon::on_kernel_event(const nlmsghdr* m) {
  if (import_) import_->on_event(m);
  if (m->nlmsg_type == RTM_DELROUTE) {
    ParsedRoute r;
    if (!parse_route(m, &r)) return;
    for (size_t s = 0; s < syncs_.size(); ++s) {
      if (syncs_[s]->kernel_removed(r)) pending_[s].insert(r.prefix);
    }
  } else if (m->nlmsg_type == RTM_DELLINK) {
    interfaces_.forget();
  } else if (m->nlmsg_type == RTM_NEWLINK &&
             m->nlmsg_len >= mnl_nlmsg_size(sizeof(ifinfomsg))) {
    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
    const bool up = (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING);
    interfaces_.forget();
    const uint32_t index = uint32_t(ifi->ifi_index);
    if (up && links_down_.erase(index) != 0) resync_ = true;
    if (!up) links_down_.insert(index);
  }
}

void Daemon::consume_kernel_events() {
  if (events_.fd() < 0) return;
  if (!events_.read_events([this](const nlmsghdr* m) { on_kernel_event(m); })) {
    // The kernel could not queue every event for us: read its state again instead.
    fib_log(LOG_WARNING, "kernel events were lost; reading the kernel's routes again");
    lost_events_ = true;
    resync_ = true;
  }
}

void Daemon::read_kernel_events() {
  consume_kernel_events();
  if (import_ && lost_events_) import_->full_import();
  lost_events_ = false;
  if (import_) import_->flush();
  if (resync_) {
    resync_ = false;
    (void)sync_all();
  }
}

void Daemon::finish() {
  if (options_.on_exit == "flush") {
    for (auto& sync : syncs_) {
      const size_t n = sync->programmed();
      sync->remove_all();
      fib_log(LOG_INFO, "removed %zu routes of table 0x%08x from the kernel", n,
              sync->rib_table());
    }
  }
  if (client_) morva_deregister(options_.client.c_str());
  if (kernel_client_) morva_deregister(options_.import_client.c_str());
  if (handle_ != MTS_NO_HANDLE) mts_close(handle_);
  morva_api_close();
}

int Daemon::run() {
  if (!start() || !sync_all()) {
    finish();
    return kExitError;
  }
  while (!g_stop && !options_.once) {
    // The library's receive call reads the notifications; the handle's socket only says when to.
    pollfd fds[2] = {{mts_handle_fd(handle_), POLLIN, 0}, {events_.fd(), POLLIN, 0}};
    const int n = poll(fds, 2, 1000);
    if (n < 0 && errno != EINTR) {
      fib_log(LOG_ERR, "waiting for changes failed: %s", std::strerror(errno));
      failed_ = true;
      break;
    }
    if (n <= 0) continue;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !read_notifications()) {
      lose_server();
      break;
    }
    if (fds[1].revents & POLLIN) read_kernel_events();
    apply_pending();
    if (resync_) {
      resync_ = false;
      (void)sync_all();
    }
  }
  finish();
  // Stopped by a signal it ends well; a lost server or a failed wait is for a supervisor to see.
  return failed_ ? kExitError : kExitOk;
}

}  // namespace
}  // namespace morva::fib

int main(int argc, char** argv) {
  using namespace morva::fib;
  CLI::App app{
      "morva-fib: program the best paths of RIB tables into kernel routing tables, and feed the "
      "kernel's own routes into the RIB.",
      "morva-fib"};
  Options o;
  uint32_t vdc = 0;
  std::string rundir;
  auto* vdc_opt = app.add_option("--vdc", vdc, "Virtual device context (default: $MORVA_VDC or 1)");
  app.add_option("--rundir", rundir, "Runtime base directory (default: $MORVA_RUNDIR)");
  app.add_option("--client", o.client, "Client name to register under")->capture_default_str();
  app.add_option("--table", o.tables,
                 "RIB table to follow and the kernel table it goes to, RIB[:KERNEL] "
                 "(default 0x80000001:254; repeatable)");
  app.add_option("--protocol", o.protocol, "Kernel route protocol number marking our routes")
      ->check(CLI::Range(1, 255))
      ->capture_default_str();
  app.add_option("--metric", o.metric, "Kernel route priority (metric) of our routes")
      ->capture_default_str();
  app.add_option("--on-exit", o.on_exit, "What becomes of our kernel routes when we stop")
      ->check(CLI::IsMember({"keep", "flush"}))
      ->capture_default_str();
  app.add_option("--import", o.imports,
                 "Kernel table whose connected, kernel and static routes go into a RIB table, "
                 "KERNEL[:RIB] (default RIB: the first followed table; repeatable)");
  app.add_option("--import-client", o.import_client, "Client name of the imported routes")
      ->capture_default_str();
  app.add_option("--interface", o.interfaces,
                 "Interface ordinal and the kernel interface it is, IOD=NAME (repeatable; an "
                 "ordinal not named is the kernel's interface index)");
  app.add_flag("--once", o.once, "Synchronise once and exit");
  CLI11_PARSE(app, argc, argv);
  if (*vdc_opt) setenv("MORVA_VDC", std::to_string(vdc).c_str(), 1);
  if (!rundir.empty()) setenv("MORVA_RUNDIR", rundir.c_str(), 1);
  if (!register_interfaces(o.interfaces)) return kExitError;

  struct sigaction action {};
  action.sa_handler = on_stop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  Daemon daemon(o);
  return daemon.run();
}
