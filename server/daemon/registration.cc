// Registration and deregistration: the server's side of the handshake.  A client is registered
// once its PIB, carrying its name and the registering process's endpoint id, is in the PIB list;
// the library polls for exactly that.  The server's own record of who registered a client is its
// registry, filled from the socket's credentials, never from the PIB segment.

#include <cstdio>
#include <cstring>

#include <morva/records.h>

#include "daemon/server.h"
#include "daemon/server_log.h"
#include "platform/sys/sysmgr.h"

namespace morva::server {
namespace {

// The option words travel as the flag bits they stand for.  None of them is the multicast bit,
// which only the server's configuration may give a client.
uint32_t flags_of(const morva_reg_rec& rec) {
  return (rec.opt_bit31 ? 0x80000000u : 0) | (rec.opt_bit29 ? 0x20000000u : 0) |
         (rec.opt_bit28 ? 0x10000000u : 0) | (rec.opt_bit27 ? 0x08000000u : 0);
}

}  // namespace

void Server::register_clients(const Connection& connection) {
  const uint8_t* m = message_;
  morva_register_req req;
  std::memcpy(&req, m, sizeof req);
  // The checks proved every record well formed before any is applied.
  for (uint32_t i = 0; i < req.num_clients; ++i) {
    morva_reg_rec rec;
    std::memcpy(&rec, m + sizeof req + size_t(i) * sizeof rec, sizeof rec);
    register_one(connection, rec, req.sender_epid);
  }
}

void Server::register_one(const Connection& connection, const morva_reg_rec& rec,
                          uint64_t sender_epid) {
  Arrival how = Arrival::fresh;
  Registration* registered = nullptr;
  {
    std::lock_guard guard(stats_lock_);
    registered = admit(connection, rec, sender_epid, &how);
  }
  if (registered != nullptr) handler_->client_registered(store_, *registered, how);
}

// Decides the registration and records it; null when it is refused (logged).
Registration* Server::admit(const Connection& connection, const morva_reg_rec& rec,
                            uint64_t sender_epid, Arrival* how) {
  const pid_t pid = connection.peer.pid;
  const uint32_t epid = ksink_get_epid(connection.own_pid != 0 ? connection.own_pid : pid);
  if (Registration* known = registry_.by_name(rec.name)) {
    if (registered_by(*known, pid, epid, connection.start)) {
      // The same process again (its library restarted): the PIB it waits for is already there.
      known->connection = connection.handle;
      morvad_log(DUP_REGISTER, rec.name);
      *how = Arrival::again;
      return known;
    }
    // Another process holds the name.  While that process lives the name stays its own, even
    // with its connection closed; once it has ended, the newcomer takes the client over (a
    // restarted protocol process).
    if (process_present(known->pid, known->start)) {
      morvad_log(DUP_REGISTER, rec.name);
      ++stats_.clients_refused;
      return nullptr;
    }
    morvad_log(PID_CHANGED, rec.name, int(known->pid), int(pid));
    {
      store::Store::WriteGuard write(store_);
      morva_pib_set_sender_epid(known->pib, sender_epid);
    }
    known->pid = pid;
    known->gone_at_ms = 0;
    known->epid = epid;
    known->start = connection.start;
    known->connection = connection.handle;
    *how = (flags_of(rec) & MORVA_REG_OPT_RESUME) != 0 ? Arrival::resumed : Arrival::taken_over;
    return known;
  }
  if (registry_.count() >= kMaxClients) {
    morvad_log(TOO_MANY_CLIENTS, "No room for", rec.name);
    ++stats_.clients_refused;
    char why[104];
    std::snprintf(why, sizeof why, "no room for client \"%s\": the server has its most clients (%u)",
                  rec.name, kMaxClients);
    refuse_registration(connection, MORVA_REFUSED_CLIENTS, why);
    return nullptr;
  }
  morva_pib* pib = store_.add_client(rec.name, rec.client_type, flags_of(rec), 0, sender_epid);
  if (pib == nullptr) {
    morvad_log(NOSMEM, "a client record");
    ++stats_.clients_refused;
    return nullptr;
  }
  Registration r;
  r.pib = pib;
  r.link = morva_ptr_link(pib);
  r.pid = pid;
  r.epid = epid;
  r.start = connection.start;
  r.connection = connection.handle;
  std::memcpy(r.name, rec.name, sizeof r.name);
  registry_.add(r);
  stats_.clients = registry_.count();
  *how = Arrival::fresh;
  return registry_.by_link(r.link);
}

// The registration is not honoured, and a waiting library would only learn so when its budget
// runs out: it is told why.  Hanging up tells it at once, but not on a connection that other
// clients use.
void Server::refuse_registration(const Connection& connection, uint32_t reason, const char* why) {
  notify_refusal(connection.handle, reason, why);
  bool carries_clients = false;
  for (const Registration& r : registry_) carries_clients |= r.connection == connection.handle;
  if (!carries_clients) hang_up_after_request_ = true;
}

void Server::deregister_client(const Connection& connection, uint32_t length) {
  const uint8_t* m = message_;
  morva_reg_rec rec;
  std::memcpy(&rec, m + sizeof(morva_deregister_req), sizeof rec);
  const pid_t pid = connection.peer.pid;
  Registration* known = registry_.by_name(rec.name);
  if (known == nullptr) {
    // The library deregisters by name even when registration failed; nothing to undo.
    morvad_log(MORE_MTS_INFO_ERROR, MTS_OPC_MORVA, length, "deregistration of an unknown client");
    return;
  }
  const pid_t own_pid = connection.own_pid != 0 ? connection.own_pid : pid;
  if (!registered_by(*known, pid, ksink_get_epid(own_pid), connection.start)) {
    morvad_log(MORE_MTS_INFO_ERROR, MTS_OPC_MORVA, length,
               "deregistration by a process that did not register the client");
    std::lock_guard guard(stats_lock_);
    ++stats_.refused;
    return;
  }
  remove_registration(known);
}

void Server::remove_registration(Registration* client) {
  handler_->client_leaving(store_, *client);
  std::lock_guard guard(stats_lock_);
  store_.remove_client(client->pib);
  registry_.remove(client);
  stats_.clients = registry_.count();
}

// A crashed protocol's routes must not forward traffic for ever: the clients of a process that
// has ended wait for a new process to take them over only for their restart time.
void Server::sweep_dead_clients() {
  const uint64_t now = server_clock_ms();
  for (const Registration& r : registry_) {
    if (r.pib == nullptr) continue;
    Registration* client = registry_.by_link(r.link);
    if (process_present(client->pid, client->start)) {
      client->gone_at_ms = 0;
      continue;
    }
    if (client->gone_at_ms == 0) client->gone_at_ms = now;
    const uint32_t restart_s = handler_->restart_time_s(*client, config_.restart_time_s);
    if (now - client->gone_at_ms < uint64_t{restart_s} * 1000) continue;
    char text[160];
    std::snprintf(text, sizeof text,
                  "Client \"%s\" removed: its process %d ended and none took it over within %u s",
                  client->name, int(client->pid), restart_s);
    morvad_log(GENERAL_INFO, text);
    remove_registration(client);
  }
}

}  // namespace morva::server
