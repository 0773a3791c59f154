#include "daemon/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "daemon/server_log.h"
#include "platform/lock/process_identity.h"
#include "platform/sys/settings.h"

namespace morva::server {
namespace {

constexpr mts_address kRibAddress{MTS_RIB_NODE, MTS_RIB_SAP};
// Beyond this many open connections a new one is closed at once; clients need one per handle.
constexpr size_t kMaxConnections = 1024;

}  // namespace

Server::Server(std::unique_ptr<RequestHandler> handler)
    : handler_(handler ? std::move(handler) : std::make_unique<RequestHandler>()),
      buffer_((MTS_MAX_MESSAGE + 7) / 8) {}

Server::~Server() {
  shutdown();
}

bool Server::start(const ServerConfig& config) {
  config_ = config;
  stop_.store(false);
  platform::set_vdc_number(config.vdc);
  if (!config.rundir.empty()) platform::set_runtime_base(config.rundir);
  runtime_dir_ = platform::runtime_dir();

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
  if (!gate_.open(config.vdc) || !gate_.post()) {
    morvad_log(STARTUP_FAILURE, "cannot open the start-up gate");
    shutdown();
    return false;
  }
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

// The VDC's own directory goes when nothing is left in it; rmdir never removes anything else.
void Server::remove_runtime_dir() {
  if (!runtime_dir_.empty()) rmdir(runtime_dir_.c_str());
  runtime_dir_.clear();
}

int Server::run() {
  std::vector<pollfd> fds;
  while (!stop_.load()) {
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({mts_handle_fd(listener_), POLLIN, 0});
    for (const Connection& c : connections_) fds.push_back({mts_handle_fd(c.handle), POLLIN, 0});
    if (poll(fds.data(), fds.size(), poll_timeout_ms()) < 0) {
      if (errno == EINTR) continue;
      morvad_log(MTS_RECV, strerror(errno));
      return 1;
    }
    if (fds[0].revents != 0) break;
    // Connections first, from the last, so that closing one leaves the others' indexes valid.
    for (size_t i = fds.size(); i-- > 2;) {
      if (fds[i].revents == 0) continue;
      if (!serve_connection(connections_[i - 2])) close_connection(i - 2);
    }
    if (fds[1].revents & (POLLERR | POLLNVAL)) {
      morvad_log(MTS_RECV, "listener failed");
      return 1;
    }
    if (fds[1].revents & POLLIN) accept_connection();
  }
  return 0;
}

void Server::accept_connection() {
  Connection c{MTS_NO_HANDLE, {}, 0};
  if (mts_accept(listener_, &c.handle, &c.peer) != 0) {
    morvad_log(MTS_RECV, strerror(errno));
    return;
  }
  c.start = platform::lock::process_state_of(c.peer.pid).start;
  if (connections_.size() >= kMaxConnections) {
    morvad_log(MORE_INFO_ERROR, "connection refused", "too many connections");
    mts_close(c.handle);
    return;
  }
  connections_.push_back(c);
  std::lock_guard guard(stats_lock_);
  stats_.connections = uint32_t(connections_.size());
}

void Server::close_connection(size_t index) {
  uint32_t handle = connections_[index].handle;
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
  mts_token token{};
  mts_send_desc desc{};
  desc.words[0] = 1;
  const int result =
      mts_send(handle, &kRibAddress, MTS_OPC_MORVA, message, uint32_t(length), &token, 0, &desc);
  const int error = errno;
  mts_drop(handle, &token);
  errno = error;
  if (result != 0) return false;
  std::lock_guard guard(stats_lock_);
  ++stats_.sent_to_clients;
  return true;
}

bool Server::process_connected(pid_t pid, uint64_t start) const {
  for (const Connection& c : connections_) {
    if (c.peer.pid == pid && c.start == start) return true;
  }
  return false;
}

bool Server::serve_connection(const Connection& connection) {
  mts_recv_info info{};
  if (mts_recv(connection.handle, &info, buffer_.data(), MTS_MAX_MESSAGE) != 0) {
    // An orderly close is the client going away; anything else is a broken or hostile peer,
    // and nothing of what it sent is used.
    if (errno != EPIPE) {
      morvad_log(MTS_RECV, strerror(errno));
      std::lock_guard guard(stats_lock_);
      ++stats_.dropped_connections;
    }
    return false;
  }
  // The transport's own credentials of the peer, not whatever the message claims.
  info.peer = connection.peer;
  const uint8_t* message = reinterpret_cast<const uint8_t*>(buffer_.data());
  CheckedRequest checked = check_request(message, info, registry_, connection.start);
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
  if (checked.drop_connection) return false;
  if (checked.accepted) handle_request(connection, checked, info.length);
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
      const Request request{reinterpret_cast<const uint8_t*>(buffer_.data()), length, checked,
                            client, connection.handle};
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
