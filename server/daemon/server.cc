#include "daemon/server.h"

#include <morva/records.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/peer_pid.h"
#include "daemon/server_log.h"
#include "platform/lock/process_identity.h"
#include "platform/shm/mapping_table.h"
#include "platform/sys/file_trust.h"
#include "platform/sys/settings.h"

namespace morva::server {
namespace {

constexpr mts_address kRibAddress{MTS_RIB_NODE, MTS_RIB_SAP};
// How long the listener rests after accept() found no descriptor (EMFILE, ENFILE).
constexpr uint64_t kAcceptBackoffMs = 100;
// What may wait, unwritten, for one client that does not read: a few of the largest messages.
// Beyond it a message to that client is dropped rather than the connection closed: what the
// server sends only tells a client about changes it can read again from the RIB, and closing
// would also cut off the requests that keep its routes right.
constexpr size_t kClientQueueBytes = 4 * (MTS_MAX_MESSAGE + 64);
constexpr mode_t kLockSegmentMode = 0660;
// How often the processes of registered clients are looked at (the restart time's granularity)
// and suppressed log lines summed up.
constexpr uint64_t kSweepIntervalMs = 1000;

}  // namespace

Server::Server(std::unique_ptr<RequestHandler> handler)
    : handler_(handler ? std::move(handler) : std::make_unique<RequestHandler>()),
      buffer_((MTS_MAX_MESSAGE + 7) / 8) {}

Server::~Server() {
  shutdown();
}

bool Server::start(const ServerConfig& config) {
  config_ = config;
  if (config_.limits.queued_bytes == 0) config_.limits.queued_bytes = kClientQueueBytes;
  shares_ = FairShares{};
  shares_.configure(config_.limits);
  stop_.store(false);
  platform::set_vdc_number(config.vdc);
  if (!config.rundir.empty()) platform::set_runtime_base(config.rundir);
  if (!config.group.empty()) platform::set_runtime_group(config.group);
  const gid_t group = platform::runtime_group();
  runtime_dir_ = platform::claim_runtime_dir(group);
  if (runtime_dir_.empty()) {
    char text[480];
    if (errno == EPERM) {
      std::snprintf(text, sizeof text, "runtime directory %s", platform::last_refusal());
    } else {
      std::snprintf(text, sizeof text, "runtime directory %s/vdc-%u: %s",
                    platform::runtime_base().c_str(), config.vdc, strerror(errno));
    }
    morvad_log(STARTUP_FAILURE, text);
    return false;
  }

  if (!config.trace_path.empty() && !trace_.open(config.trace_path)) {
    morvad_log(STARTUP_FAILURE, "cannot open the trace file");
    return false;
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    morvad_log(STARTUP_FAILURE, "cannot create the wake-up event");
    shutdown();
    return false;
  }
  // Listening first: a live server of this VDC keeps its address, and we must then leave its
  // segments alone.
  if (mts_listen(&kRibAddress, &listener_) != 0) {
    morvad_log(MTS_BIND, strerror(errno));
    listener_ = MTS_NO_HANDLE;
    shutdown();
    return false;
  }
  if (!store_.create()) {
    morvad_log(STARTUP_FAILURE, "cannot create the shared-memory segments");
    shutdown();
    return false;
  }
  open_lock_segment_to_group();
  // Made before the first table, so that every write-lock hold is counted.
  store_.server_counters();
  if (store_.add_table(store::kDefaultTableId, store::kDefaultVrfName, store::kDefaultTableName) ==
      nullptr) {
    morvad_log(TABLE_CREATE_ERROR, store::kDefaultTableName, strerror(errno));
    shutdown();
    return false;
  }
  if (!handler_->started(store_, *this)) {
    morvad_log(STARTUP_FAILURE, "the request handler could not start");
    shutdown();
    return false;
  }
  if (!gate_.open(config.vdc, group) || !gate_.post()) {
    morvad_log(STARTUP_FAILURE, "cannot open the start-up gate");
    shutdown();
    return false;
  }
  set_current_fair_shares(&shares_);
  return true;
}

void Server::request_stop() {
  stop_.store(true);
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof one);
    (void)ignored;
  }
}

void Server::shutdown() {
  if (current_fair_shares() == &shares_) set_current_fair_shares(nullptr);
  // The gate first, so that no client starts attaching to what is about to go.
  gate_.close_gate();
  while (!connections_.empty()) close_connection(connections_.size() - 1);
  if (listener_ != MTS_NO_HANDLE) mts_close(listener_);
  listener_ = MTS_NO_HANDLE;
  store_.destroy();
  gate_.remove();
  trace_.close();
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
  remove_runtime_dir();
  std::lock_guard guard(stats_lock_);
  registry_ = ClientRegistry{};
  stats_.clients = 0;
}

// Every client writes its reader slot into the lock segment, so the group's members need it
// writable; the RIB's segments stay read-only to them.
void Server::open_lock_segment_to_group() {
  char path[platform::shm::kPathMax];
  if (!platform::shm::segment_path(MORVA_LOCK_SEGMENT_NAME, path)) return;
  if (chmod(path, kLockSegmentMode) != 0) {
    morvad_log(MORE_INFO_ERROR, path, strerror(errno));
  }
}

// The VDC's own directory goes when nothing is left in it; rmdir never removes anything else.
void Server::remove_runtime_dir() {
  if (!runtime_dir_.empty()) rmdir(runtime_dir_.c_str());
  runtime_dir_.clear();
}

// One thread serves every connection, and nothing in the loop waits on a peer: requests are
// taken as far as they have arrived, and replies are queued and written as the peer reads.
int Server::run() {
  std::vector<pollfd> fds;
  while (!stop_.load()) {
    const int timeout = wait_ms();
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({mts_handle_fd(listener_), POLLIN, 0});
    const uint64_t now = server_clock_ms();
    // A listener left unpolled while descriptors are out: accept would only fail again at once.
    if (now < accept_paused_until_ms_) fds[1].events = 0;
    for (const Connection& c : connections_) {
      const bool throttled = now < c.throttled_until_ms;
      const short events =
          short((throttled ? 0 : POLLIN) | (mts_queued(c.handle) > 0 ? POLLOUT : 0));
      fds.push_back({mts_handle_fd(c.handle), events, 0});
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      morvad_log(MTS_RECV, strerror(errno));
      return 1;
    }
    if (fds[0].revents != 0) break;
    // Connections first, from the last, so that closing one leaves the others' indexes valid.
    // One whose message is in progress is looked at even when quiet, so that it can time out.
    for (size_t i = fds.size(); i-- > 2;) {
      Connection& c = connections_[i - 2];
      if (fds[i].revents & POLLOUT) flush_connection(c);
      const bool readable = (fds[i].revents & ~POLLOUT) != 0;
      if (!readable && mts_recv_time_left(c.handle) != 0) continue;
      shares_.set_current(c.peer.pid);
      const bool keep = serve_connection(c);
      shares_.set_current(0);
      if (!keep) close_connection(i - 2);
    }
    if (fds[1].revents & (POLLERR | POLLNVAL)) {
      morvad_log(MTS_RECV, "listener failed");
      return 1;
    }
    if (fds[1].revents & POLLIN) accept_connection();
  }
  return 0;
}

int Server::wait_ms() {
  int wait = poll_timeout_ms();
  {
    const uint64_t now = server_clock_ms();
    if (now >= next_sweep_ms_) {
      sweep_dead_clients();
      shares_.log_suppressed();
      next_sweep_ms_ = now + kSweepIntervalMs;
    }
    const int until_sweep = int(next_sweep_ms_ - now);
    if (wait < 0 || until_sweep < wait) wait = until_sweep;
  }
  uint32_t receiving = 0;
  const uint64_t now = server_clock_ms();
  auto at_most = [&wait, now](uint64_t until) {
    const int left = int(std::min<uint64_t>(until - now, 60000));
    if (wait < 0 || left < wait) wait = left;
  };
  if (now < accept_paused_until_ms_) at_most(accept_paused_until_ms_);
  for (const Connection& c : connections_) {
    if (now < c.throttled_until_ms) at_most(c.throttled_until_ms);
    const int left = mts_recv_time_left(c.handle);
    if (left < 0) continue;
    ++receiving;
    if (wait < 0 || left < wait) wait = left;
  }
  std::lock_guard guard(stats_lock_);
  stats_.receiving = receiving;
  return wait;
}

void Server::flush_connection(Connection& connection) {
  // A peer that is gone shows on its receiving side too; the connection closes from there.
  if (mts_flush(connection.handle) == 0) connection.backlog_logged = false;
}

void Server::accept_connection() {
  Connection c{MTS_NO_HANDLE, {}, 0};
  if (mts_accept(listener_, &c.handle, &c.peer) != 0) {
    const int error = errno;
    // The newcomer waits in the listener's backlog until a connection closes.
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      accept_paused_until_ms_ = server_clock_ms() + kAcceptBackoffMs;
      std::lock_guard guard(stats_lock_);
      ++stats_.accept_pauses;
    }
    morvad_log(MTS_RECV, strerror(error));
    return;
  }
  c.start = platform::lock::process_state_of(c.peer.pid).start;
  c.own_pid = pid_in_own_namespace(c.peer.pid);
  shares_.set_current(c.peer.pid);
  ProcessShare& share = shares_.of(c.peer.pid, server_clock_ms());
  char why[112];
  if (connections_.size() >= config_.limits.connections) {
    std::snprintf(why, sizeof why, "the server holds its most connections (%u)",
                  config_.limits.connections);
    refuse_connection(c.handle, MORVA_REFUSED_SERVER_FULL, why);
  } else if (share.connections >= config_.limits.connections_per_process) {
    std::snprintf(why, sizeof why, "process %d holds its most connections (%u)",
                  int(c.peer.pid), config_.limits.connections_per_process);
    refuse_connection(c.handle, MORVA_REFUSED_CONNECTIONS, why);
  } else {
    ++share.connections;
    connections_.push_back(c);
  }
  shares_.set_current(0);
  if (share.connections == 0) shares_.connection_closed(c.peer.pid);
  std::lock_guard guard(stats_lock_);
  stats_.connections = uint32_t(connections_.size());
}

void Server::notify_refusal(uint32_t handle, uint32_t reason, const char* why) {
  morva_refusal_msg m{};
  m.hdr.major = MORVA_REQ_MAJOR;
  m.hdr.minor = MORVA_NFY_REFUSED;
  m.hdr.pid = uint32_t(getpid());
  m.reason = reason;
  std::snprintf(m.text, sizeof m.text, "%s", why);
  (void)mts_send_nb(handle, &kRibAddress, MTS_OPC_MORVA, &m, sizeof m, sizeof m + 64);
  (void)mts_flush(handle);
}

void Server::refuse_connection(uint32_t handle, uint32_t reason, const char* why) {
  morvad_log(MORE_INFO_ERROR, "Connection refused", why);
  notify_refusal(handle, reason, why);
  mts_close(handle);
  std::lock_guard guard(stats_lock_);
  ++stats_.connections_refused;
}

void Server::close_connection(size_t index) {
  uint32_t handle = connections_[index].handle;
  shares_.connection_closed(connections_[index].peer.pid);
  mts_close(handle);
  connections_.erase(connections_.begin() + long(index));
  std::lock_guard guard(stats_lock_);
  registry_.connection_closed(handle);
  stats_.connections = uint32_t(connections_.size());
}

// Runs the handler's timers that are due, then says how long poll() may sleep.  A timer that
// stays due after running costs a millisecond's sleep per round, not a busy loop.
int Server::poll_timeout_ms() {
  int due = handler_->next_timer_ms();
  if (due == 0) {
    handler_->run_timers(store_);
    due = handler_->next_timer_ms();
  }
  return due < 0 ? -1 : std::max(due, 1);
}

bool Server::send_to_client(const morva_pib* client, const void* message, size_t length) {
  if (client == nullptr || message == nullptr || length > MTS_MAX_MESSAGE) return false;
  uint32_t handle = MTS_NO_HANDLE;
  {
    std::lock_guard guard(stats_lock_);
    for (const Registration& r : registry_) {
      if (r.pib == client) handle = r.connection;
    }
  }
  if (handle == MTS_NO_HANDLE) return false;
  if (mts_send_nb(handle, &kRibAddress, MTS_OPC_MORVA, message, uint32_t(length),
                  config_.limits.queued_bytes) != 0) {
    const int error = errno;
    if (error == ENOBUFS) note_dropped_message(client, handle);
    errno = error;
    return false;
  }
  std::lock_guard guard(stats_lock_);
  ++stats_.sent_to_clients;
  return true;
}

// Logged once for each time the client's queue fills, not for every message that follows.
void Server::note_dropped_message(const morva_pib* client, uint32_t handle) {
  for (Connection& c : connections_) {
    if (c.handle != handle) continue;
    if (!c.backlog_logged) morvad_log(CLT_NO_BUF, client->name);
    c.backlog_logged = true;
  }
  std::lock_guard guard(stats_lock_);
  ++stats_.messages_dropped;
}

// Whether the process lives, whatever became of its connections: one that closed its socket (or
// whose socket another process inherited) still owns its clients.  A pid given to a new process
// since is told apart by its start time.
bool Server::process_present(pid_t pid, uint64_t start) const {
  const platform::lock::process_state state = platform::lock::process_state_of(pid);
  return state.exists && (start == 0 || state.start == 0 || state.start == start);
}

bool Server::serve_connection(Connection& connection) {
  mts_recv_info info{};
  const void* received = nullptr;
  const int got = mts_recv_nb(connection.handle, &info, buffer_.data(), MTS_MAX_MESSAGE, &received);
  if (got == 0) return true;  // the rest of the message has not come yet
  if (got < 0) {
    // An orderly close is the client going away; anything else is a broken or hostile peer,
    // and nothing of what it sent is used.
    if (errno == EPIPE) return false;
    const int error = errno;
    if (error == ETIMEDOUT) {
      char who[48];
      std::snprintf(who, sizeof who, "Connection of process %d dropped", int(connection.peer.pid));
      morvad_log(MORE_INFO_ERROR, who, "message not completed in time");
    } else {
      morvad_log(MTS_RECV, strerror(error));
    }
    std::lock_guard guard(stats_lock_);
    ++stats_.dropped_connections;
    if (error == ETIMEDOUT) ++stats_.stalled_connections;
    return false;
  }
  // The transport's own credentials of the peer, not whatever the message claims.
  info.peer = connection.peer;
  // Past its requests for now, the process's connections are not read until the bucket refills:
  // its requests wait in its own socket, and every other process is served meanwhile.
  {
    const uint64_t now = server_clock_ms();
    TokenBucket& requests = shares_.of(connection.peer.pid, now).requests;
    if (!requests.take(now)) connection.throttled_until_ms = now + std::max<uint64_t>(1, requests.wait_ms(now));
  }
  // Where the transport left it: our buffer, or its own copy of a message that came in pieces.
  message_ = static_cast<const uint8_t*>(received);
  const uint8_t* message = message_;
  CheckedRequest checked = check_request(message, info, registry_, connection.start, connection.own_pid);
  {
    std::lock_guard guard(stats_lock_);
    ++stats_.received;
    if (checked.accepted) {
      ++stats_.accepted;
      if (checked.hdr.minor < 32) ++stats_.by_minor[checked.hdr.minor];
    } else {
      ++stats_.refused;
      if (checked.drop_connection) ++stats_.dropped_connections;
    }
  }
  trace_.write(info, message, checked);
  if (checked.drop_connection) {
    publish_counters();
    return false;
  }
  if (checked.accepted) handle_request(connection, checked, info.length);
  publish_counters();
  if (hang_up_after_request_) {
    hang_up_after_request_ = false;
    return false;
  }
  return true;
}

void Server::handle_request(const Connection& connection, const CheckedRequest& checked,
                            uint32_t length) {
  switch (checked.hdr.minor) {
    case MORVA_REQ_REGISTER:
      register_clients(connection);
      return;
    case MORVA_REQ_DEREGISTER:
      deregister_client(connection, length);
      return;
    default: {
      Registration* client = registry_.by_link(checked.client);
      if (client != nullptr && client->connection != connection.handle) {
        std::lock_guard guard(stats_lock_);
        client->connection = connection.handle;
      }
      const Request request{message_, length, checked, client, connection.handle};
      dispatch_request(*handler_, store_, request);
      return;
    }
  }
}

ServerStats Server::stats() const {
  std::lock_guard guard(stats_lock_);
  return stats_;
}

std::vector<ClientView> Server::registrations() const {
  std::lock_guard guard(stats_lock_);
  std::vector<ClientView> out;
  for (const Registration& r : registry_) {
    if (r.pib == nullptr) continue;
    out.push_back({r.name, r.link, r.pib->client_index, r.pib->client_type, r.pib->flags, r.pid,
                   morva_pib_sender_epid(r.pib)});
  }
  return out;
}

}  // namespace morva::server
