// The server's stats as clients read them: copied into the counters record in shared memory after
// every message, word by word (each store whole, so a reader never sees half a number).
#include "daemon/server.h"

namespace morva::server {
namespace {

template <class T>
void put(T* word, T value) {
  __atomic_store_n(word, value, __ATOMIC_RELAXED);
}

}  // namespace

void Server::publish_counters() {
  morva_server_counters* out = store_.server_counters();
  if (out == nullptr) return;
  const ServerStats s = stats();
  put(&out->received, s.received);
  put(&out->accepted, s.accepted);
  put(&out->refused, s.refused);
  put(&out->dropped_connections, s.dropped_connections);
  put(&out->messages_dropped, s.messages_dropped);
  put(&out->clients, s.clients);
  put(&out->connections, s.connections);
  store_.publish_segment_counters();
}

}  // namespace morva::server
