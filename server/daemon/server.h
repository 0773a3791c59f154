// The RIB server: owns its VDC's segments through the RIB store, listens for requests on the
// transport, and opens the start-up gate once both are ready.
//
// start() and shutdown() run on the owning thread; run() serves requests on one thread until
// request_stop() (safe from a signal handler and from other threads).  stats() and
// registrations() may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/client_registry.h"
#include "daemon/request_check.h"
#include "daemon/request_handler.h"
#include "daemon/request_trace.h"
#include "daemon/server_config.h"
#include "daemon/startup_gate.h"
#include "platform/transport/mts.h"
#include "store/store.h"

namespace morva::server {

struct ServerStats {
  uint64_t received = 0;             // whole messages read
  uint64_t accepted = 0;             // passed every check
  uint64_t refused = 0;              // failed a check, or a registration that could not be honoured
  uint64_t by_minor[32] = {};        // accepted requests by type
  uint64_t clients_refused = 0;      // registrations the server could not honour
  uint64_t dropped_connections = 0;  // closed by the server for a peer's fault
  uint64_t stalled_connections = 0;  // of those, closed for a message not completed in time
  uint64_t messages_dropped = 0;     // for clients: their send queue was full
  uint64_t sent_to_clients = 0;      // messages the handler had sent to clients
  uint32_t connections = 0;          // open now
  uint32_t receiving = 0;            // of those, with a message begun and not yet whole
  uint32_t clients = 0;              // registered now
  uint64_t connections_refused = 0;  // past a connection limit, told why and closed
  uint64_t accept_pauses = 0;        // times accept() found no descriptor and the listener rested
};

struct ClientView {
  std::string name;
  uint32_t link;  // the PIB's address, as requests name the client
  uint8_t client_index;
  uint32_t client_type;
  uint32_t flags;
  pid_t pid;
  uint64_t sender_epid;
};

// Milliseconds of the monotonic clock, for the server's own timers.
inline uint64_t server_clock_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

class Server : private ClientChannel {
 public:
  // With no handler, requests beyond registration are checked, counted and traced.
  explicit Server(std::unique_ptr<RequestHandler> handler = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Points the platform at the VDC, listens (refusing a VDC another server serves), creates the
  // segments and the table "default"/"base", and posts the start-up gate.  False (logged) after
  // undoing what it did.
  bool start(const ServerConfig& config);
  // Serves until request_stop(); returns 0, or 1 when the transport failed under it.
  int run();
  void request_stop();
  // Closes the gate, stops listening, removes the segments, socket and semaphore.
  void shutdown();

  ServerStats stats() const;
  std::vector<ClientView> registrations() const;
  const RequestHandler& handler() const { return *handler_; }
  store::Store& store() { return store_; }

 private:
  struct Connection {
    uint32_t handle;
    mts_peer peer;
    uint64_t start;               // the peer process's start time, read at accept; 0 when unknown
    pid_t own_pid = 0;            // the pid the peer knows itself by (another in a PID namespace)
    bool backlog_logged = false;  // a message to this peer was dropped since its queue last drained
    uint64_t throttled_until_ms = 0;  // its process used up its requests for now: not read till then
  };

  void accept_connection();
  // Tells the peer why it is refused, then closes the connection.
  void refuse_connection(uint32_t handle, uint32_t reason, const char* why);
  void notify_refusal(uint32_t handle, uint32_t reason, const char* why);
  // False when the connection is to be closed.
  bool serve_connection(Connection& connection);
  void close_connection(size_t index);
  // Writes what waits for the peer as far as its socket takes it now.
  void flush_connection(Connection& connection);
  // How long poll() may sleep: the handler's timers and every message in progress.
  int wait_ms();
  void handle_request(const Connection& connection, const CheckedRequest& checked, uint32_t length);
  void register_clients(const Connection& connection);
  void register_one(const Connection& connection, const morva_reg_rec& rec, uint64_t sender_epid);
  Registration* admit(const Connection& connection, const morva_reg_rec& rec, uint64_t sender_epid,
                      Arrival* how);
  void deregister_client(const Connection& connection, uint32_t length);
  void refuse_registration(const Connection& connection, uint32_t reason, const char* why);
  // Takes the client out of the RIB and the registry, as deregistration does.
  void remove_registration(Registration* client);
  // Notes clients whose process has died, and removes those whose restart time is over.
  void sweep_dead_clients();
  // The process (pid and start time) still runs, not a zombie.
  bool process_present(pid_t pid, uint64_t start) const;
  bool send_to_client(const morva_pib* client, const void* message, size_t length) override;
  void note_dropped_message(const morva_pib* client, uint32_t handle);
  int poll_timeout_ms();
  void remove_runtime_dir();
  // Copies the stats into the counters record clients read from shared memory.
  void publish_counters();
  void open_lock_segment_to_group();

  std::unique_ptr<RequestHandler> handler_;
  ServerConfig config_;
  store::Store store_;
  StartupGate gate_;
  RequestTrace trace_;
  ClientRegistry registry_;  // written by the serving thread only, under stats_lock_
  uint32_t listener_ = MTS_NO_HANDLE;
  int wake_fd_ = -1;
  std::string runtime_dir_;
  std::atomic<bool> stop_{false};
  uint64_t next_sweep_ms_ = 0;  // when sweep_dead_clients() runs next
  // While accept() fails for want of descriptors, the listener rests until then.
  uint64_t accept_paused_until_ms_ = 0;
  FairShares shares_;
  bool hang_up_after_request_ = false;  // the request being handled refused its connection
  std::vector<Connection> connections_;
  std::vector<uint64_t> buffer_;      // one whole message, 8-aligned
  const uint8_t* message_ = nullptr;  // the request being handled: in buffer_ or the transport's

  mutable std::mutex stats_lock_;  // guards stats_ and the registry as other threads read them
  ServerStats stats_;
};

}  // namespace morva::server
