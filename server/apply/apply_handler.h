// The server's request handler that applies requests to the RIB: the dispatcher's entries call
// the applier, notifications leave through the server's channel to the client, timers run between
// requests.
#pragma once

#include <memory>

#include "apply/apply.h"
#include "daemon/request_handler.h"

namespace morva::apply {

// Sits between the server's callbacks and the one Applier it owns: requests come in with the store
// they act on, and the applier's messages go out through send. Construction only stores the
// configuration, so the channel is null and applier() returns null until they are set. Notifier is
// a private base, so outside code cannot use the handler as one.
class ApplyHandler : public server::RequestHandler, private Notifier {
 public:
  explicit ApplyHandler(ApplyConfig config) : config_(std::move(config)) {}

  bool started(store::Store& store, server::ClientChannel& channel) override;
  void route_batch(store::Store& store, const server::Request& request) override;
  void rnh_batch(store::Store& store, const server::Request& request) override;
  void delete_all(store::Store& store, const server::Request& request) override;
  void modify_routes(store::Store& store, const server::Request& request) override;
  void notify(store::Store& store, const server::Request& request) override;
  void notify_ack(store::Store& store, const server::Request& request) override;
  void client_state(store::Store& store, const server::Request& request) override;
  void aged_interval(store::Store& store, const server::Request& request) override;
  void client_registered(store::Store& store, const server::Registration& client,
                         server::Arrival how) override;
  void client_leaving(store::Store& store, const server::Registration& client) override;
  uint32_t restart_time_s(const server::Registration& client, uint32_t fallback) override;
  int next_timer_ms() override;
  void run_timers(store::Store& store) override;

  Applier* applier() { return applier_.get(); }

 private:
  // The result steers Applier::flush_outgoing: true counts the message as sent and leaves it in
  // the client's backlog until acknowledged, false logs it and takes it out of the backlog.
  bool send(const morva_pib* to, const void* message, size_t length) override;
  void apply(server::Family family, const server::Request& request);

  ApplyConfig config_;
  server::ClientChannel* channel_ = nullptr;
  std::unique_ptr<Applier> applier_;
};

}  // namespace morva::apply
