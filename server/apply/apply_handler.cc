/*
 * Passes the server's requests, client arrivals and departures, and timer calls on to one Applier,
 * and carries the Applier's notifications back to the client channel. started() must come first:
 * it stores the channel and builds the Applier, and until then requests are counted but not
 * applied. The request family methods all go through apply(), which also keeps the counters in the
 * client's PIB.
 */
#include "apply/apply_handler.h"

#include <algorithm>

namespace morva::apply {

using server::Family;

// The channel is stored before the Applier is built, since the Applier receives this object as its
// Notifier and send() needs the channel.
bool ApplyHandler::started(store::Store& store, server::ClientChannel& channel) {
  channel_ = &channel;
  applier_ = std::make_unique<Applier>(store, config_, static_cast<Notifier*>(this));
  return applier_->install_tables();
}

static_assert(int(Family::route_batch) == MORVA_COUNT_ROUTE_BATCH &&
                  int(Family::aged_interval) == MORVA_COUNT_AGED_INTERVAL &&
                  server::kFamilies == MORVA_COUNT_FAMILIES,
              "the shared counters follow the request families");

namespace {

// The atomic store keeps a concurrent reader from seeing a half-written word, but the read and add
// before it are not one atomic step, so each counter must have a single writer.
void add_to(uint64_t* word, uint64_t n) {
  __atomic_store_n(word, *word + n, __ATOMIC_RELAXED);
}

}  // namespace

void ApplyHandler::apply(Family family, const server::Request& request) {
  count(family, request);
  if (applier_ == nullptr) return;
  morva_pib* pib = request.client ? request.client->pib : nullptr;
  // Every family but the aged-route interval names its client, which the checks proved is
  // registered by the sender.
  if (pib == nullptr && family != Family::aged_interval) return;
  // The request is counted before it is applied and its records after, so the two counters can
  // briefly disagree.
  if (pib != nullptr) add_to(&pib->counters.requests[int(family)], 1);
  applier_->apply_message(pib, request.message, request.length);
  // Published last, with release order: a client that sees its records counted also sees the
  // refusals among them.
  if (pib != nullptr && request.checked.count != 0) {
    __atomic_store_n(&pib->counters.records, pib->counters.records + request.checked.count,
                     __ATOMIC_RELEASE);
  }
}

void ApplyHandler::route_batch(store::Store&, const server::Request& r) {
  apply(Family::route_batch, r);
}
void ApplyHandler::rnh_batch(store::Store&, const server::Request& r) {
  apply(Family::rnh_batch, r);
}
void ApplyHandler::delete_all(store::Store&, const server::Request& r) {
  apply(Family::delete_all, r);
}
void ApplyHandler::modify_routes(store::Store&, const server::Request& r) {
  apply(Family::modify_routes, r);
}
void ApplyHandler::notify(store::Store&, const server::Request& r) {
  apply(Family::notify, r);
}
void ApplyHandler::notify_ack(store::Store&, const server::Request& r) {
  apply(Family::notify_ack, r);
}
void ApplyHandler::client_state(store::Store&, const server::Request& r) {
  apply(Family::client_state, r);
}
void ApplyHandler::aged_interval(store::Store&, const server::Request& r) {
  apply(Family::aged_interval, r);
}

void ApplyHandler::client_registered(store::Store&, const server::Registration& client,
                                     server::Arrival how) {
  if (applier_ == nullptr || client.pib == nullptr) return;
  // Subscribers are told of every arrival, including the kinds that change nothing below.
  applier_->client_event(client.pib, MORVA_CLIENT_REGISTERED);
  switch (how) {
    case server::Arrival::fresh:
      applier_->client_added(client.pib);
      return;
    case server::Arrival::taken_over:
      applier_->client_restarted(client.pib);
      return;
    case server::Arrival::again:
    case server::Arrival::resumed:
      // The same process registering once more, or an operator's session acting on the client,
      // keeps what it has.
      return;
  }
}

void ApplyHandler::client_leaving(store::Store&, const server::Registration& client) {
  if (applier_ == nullptr || client.pib == nullptr) return;
  // forget_client leaves the PIB in place, so the event that follows can still name it.
  applier_->forget_client(client.pib);
  applier_->client_event(client.pib, MORVA_CLIENT_LEFT);
}

// A stale time of 0 means none was set: with a fallback of 120, a client that set 30 gets 30 and
// one that set nothing gets 120.
uint32_t ApplyHandler::restart_time_s(const server::Registration& client, uint32_t fallback) {
  const uint32_t stale = applier_ != nullptr ? applier_->stale_time(client.name) : 0;
  return stale != 0 ? stale : fallback;
}

// Returns milliseconds to wait, 0 when overdue and -1 when nothing is pending. With 800 ms left it
// returns 800; with 200000 left it returns 60000, and the caller has to ask again after that. The
// cap also keeps the cast to int in range.
int ApplyHandler::next_timer_ms() {
  const uint64_t due = applier_ ? applier_->next_deadline() : 0;
  if (due == 0) return -1;
  // Must be the clock the deadlines are measured on; started() passes the Applier none, so it uses
  // its default, this same function.
  const uint64_t now = monotonic_ms();
  return due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 60000));
}

void ApplyHandler::run_timers(store::Store&) {
  if (applier_ != nullptr) applier_->run_timers();
}

bool ApplyHandler::send(const morva_pib* to, const void* message, size_t length) {
  return channel_ != nullptr && channel_->send_to_client(to, message, length);
}

}  // namespace morva::apply
