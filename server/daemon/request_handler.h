// What the server does with a request once it has been checked: one entry per request family,
// called by the dispatcher with the whole message.  Registration and deregistration are the
// server's own; everything else goes through a RequestHandler.
//
// The default handler only counts what it is given (requests and records per family), which is
// what this server does with routes until batches are applied to the RIB.  A handler that changes
// the RIB derives from it, overrides the families it applies and takes the store's write lock
// (one hold per message) itself.
//
// Every entry runs on the server's one serving thread.  counts() may be read from any thread.
//
// Life of a handler: started() once the RIB exists and before the gate opens; then requests,
// client events and timers in the order they happen; the server's shutdown() removes the RIB
// after the last call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "daemon/client_registry.h"
#include "daemon/request_check.h"

namespace morva::store {
class Store;
}

namespace morva::server {

// One checked request.  `message` holds `length` bytes whose length, counts and names the checks
// have proved consistent with the request's type.
struct Request {
  const uint8_t* message;
  uint32_t length;
  const CheckedRequest& checked;  // header, client link and record count
  // The client the request acts for, registered by the sender; null for the aged-route
  // interval, which names none.
  Registration* client;
  uint32_t connection;  // the transport handle it arrived on
};

enum class Family : uint8_t {
  route_batch,    // add routes (3), delete routes (4)
  rnh_batch,      // add RNHs (9), delete RNHs (10)
  delete_all,     // all RNHs (11), all routes (12)
  modify_routes,  // 25
  notify,         // request (17), withdrawal (18)
  notify_ack,     // 8, 16
  client_state,   // convergence (23, 24, 27), stale time (28)
  aged_interval,  // 29
};
inline constexpr int kFamilies = 8;

// The family of a request type the checks accepted; false for registration and deregistration.
bool family_of(uint16_t minor, Family* family);

// How a handler reaches its clients: the server sends on the connection that the client's
// requests last arrived on (a client's own transport handle).
class ClientChannel {
 public:
  virtual ~ClientChannel() = default;
  // False when the client is not registered, has no open connection, or the transport refused.
  virtual bool send_to_client(const morva_pib* client, const void* message, size_t length) = 0;
};

// How a registration came about.
enum class Arrival : uint8_t {
  fresh,      // a new PIB
  again,      // the registering process registered the name once more; the PIB is kept
  taken_over,  // a new process took over the PIB of one that has gone (a restarted protocol)
  resumed      // as taken_over, by a process that asked to keep the client's routes as they are
};

struct FamilyCounts {
  uint64_t requests = 0;
  uint64_t records = 0;
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  // The RIB and its default table exist; the channel lives as long as the server.  False stops
  // the start-up (the handler has logged why).
  virtual bool started(store::Store& store, ClientChannel& channel);

  virtual void route_batch(store::Store& store, const Request& request);
  virtual void rnh_batch(store::Store& store, const Request& request);
  virtual void delete_all(store::Store& store, const Request& request);
  virtual void modify_routes(store::Store& store, const Request& request);
  virtual void notify(store::Store& store, const Request& request);
  virtual void notify_ack(store::Store& store, const Request& request);
  virtual void client_state(store::Store& store, const Request& request);
  virtual void aged_interval(store::Store& store, const Request& request);
  // A registration the server has honoured; the client's PIB is in the PIB list.
  virtual void client_registered(store::Store& store, const Registration& client, Arrival how);
  // The client is being deregistered; its PIB (and with it its paths) is removed right after.
  virtual void client_leaving(store::Store& store, const Registration& client);

  // How long the clients of a process that has died keep their routes when no process takes them
  // over: the client's own stale time where the handler knows one, else `fallback` seconds.
  virtual uint32_t restart_time_s(const Registration& client, uint32_t fallback);

  // Milliseconds until the handler's next timer is due (0: now), or -1 when none is pending.
  virtual int next_timer_ms();
  virtual void run_timers(store::Store& store);

  FamilyCounts counts(Family family) const;

 protected:
  void count(Family family, const Request& request);

 private:
  std::atomic<uint64_t> requests_[kFamilies] = {};
  std::atomic<uint64_t> records_[kFamilies] = {};
};

// Calls the handler's entry for the request's family.
void dispatch_request(RequestHandler& handler, store::Store& store, const Request& request);

}  // namespace morva::server
