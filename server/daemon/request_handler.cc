/*
 * Sorts a checked request into a family by its minor number and calls the handler entry for that
 * family. dispatch_request() does this in two steps, family_of() and then a switch on the result,
 * so a new family needs a case in both. The base entries leave the store alone and only add to the
 * tallies that counts() reads. The remaining hooks give neutral answers, so a derived handler
 * overrides just what it needs.
 */
#include "daemon/request_handler.h"

namespace morva::server {

// On false *family is left as it was, so a caller must test the result before reading it.
bool family_of(uint16_t minor, Family* family) {
  switch (minor) {
    case MORVA_REQ_ADD_ROUTES:
    case MORVA_REQ_DELETE_ROUTES:
      *family = Family::route_batch;
      return true;
    case MORVA_REQ_ADD_RNHS:
    case MORVA_REQ_DELETE_RNHS:
      *family = Family::rnh_batch;
      return true;
    case MORVA_REQ_DELETE_ALL_RNHS:
    case MORVA_REQ_DELETE_ALL_ROUTES:
      *family = Family::delete_all;
      return true;
    case MORVA_REQ_MODIFY_ROUTES:
      *family = Family::modify_routes;
      return true;
    case MORVA_REQ_NOTIFY:
    case MORVA_REQ_DENOTIFY:
      *family = Family::notify;
      return true;
    case MORVA_REQ_NOTIFY_ACK:
    case MORVA_REQ_NOTIFY_ACK_OTHER:
      *family = Family::notify_ack;
      return true;
    case MORVA_REQ_CONVERGENCE_NFY:
    case MORVA_REQ_CONVERGED:
    case MORVA_REQ_CONVERGED_ALL:
    case MORVA_REQ_STALE_TIME:
      *family = Family::client_state;
      return true;
    case MORVA_REQ_AGED_RT_INTERVAL:
      *family = Family::aged_interval;
      return true;
    default:
      return false;
  }
}

void RequestHandler::count(Family family, const Request& request) {
  const int i = int(family);
  // A batch with a record count of 3 adds 1 here and 3 below. Relaxed order is enough because
  // nothing else is published through these counters, but a reader on another thread may see the
  // request before its records.
  requests_[i].fetch_add(1, std::memory_order_relaxed);
  records_[i].fetch_add(request.checked.count, std::memory_order_relaxed);
}

FamilyCounts RequestHandler::counts(Family family) const {
  const int i = int(family);
  return {requests_[i].load(std::memory_order_relaxed),
          records_[i].load(std::memory_order_relaxed)};
}

void RequestHandler::route_batch(store::Store&, const Request& r) {
  count(Family::route_batch, r);
}
void RequestHandler::rnh_batch(store::Store&, const Request& r) {
  count(Family::rnh_batch, r);
}
void RequestHandler::delete_all(store::Store&, const Request& r) {
  count(Family::delete_all, r);
}
void RequestHandler::modify_routes(store::Store&, const Request& r) {
  count(Family::modify_routes, r);
}
void RequestHandler::notify(store::Store&, const Request& r) {
  count(Family::notify, r);
}
void RequestHandler::notify_ack(store::Store&, const Request& r) {
  count(Family::notify_ack, r);
}
void RequestHandler::client_state(store::Store&, const Request& r) {
  count(Family::client_state, r);
}
void RequestHandler::aged_interval(store::Store&, const Request& r) {
  count(Family::aged_interval, r);
}
bool RequestHandler::started(store::Store&, ClientChannel&) {
  return true;
}
void RequestHandler::client_registered(store::Store&, const Registration&, Arrival) {}
void RequestHandler::client_leaving(store::Store&, const Registration&) {}
uint32_t RequestHandler::restart_time_s(const Registration&, uint32_t fallback) {
  return fallback;
}
// The server's poll_timeout_ms() calls run_timers() only when this gives 0, so with -1 the base
// run_timers() is not reached from there.
int RequestHandler::next_timer_ms() {
  return -1;
}
void RequestHandler::run_timers(store::Store&) {}

void dispatch_request(RequestHandler& handler, store::Store& store, const Request& request) {
  Family family;
  // A type without a family, such as a registration, is dropped silently. The return also keeps
  // the switch from reading an unset family.
  if (!family_of(request.checked.hdr.minor, &family)) return;
  switch (family) {
    case Family::route_batch:
      return handler.route_batch(store, request);
    case Family::rnh_batch:
      return handler.rnh_batch(store, request);
    case Family::delete_all:
      return handler.delete_all(store, request);
    case Family::modify_routes:
      return handler.modify_routes(store, request);
    case Family::notify:
      return handler.notify(store, request);
    case Family::notify_ack:
      return handler.notify_ack(store, request);
    case Family::client_state:
      return handler.client_state(store, request);
    case Family::aged_interval:
      return handler.aged_interval(store, request);
  }
}

}  // namespace morva::server
