// Mutated requests sent to a whole server (its real request handler, in a thread of this process)
// over the transport: whatever arrives, the server keeps reading, answers a well-formed
// registration afterwards, and never holds more clients than it has room for.
#include <gtest/gtest.h>
#include <morva/layout.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apply/apply_handler.h"
#include "daemon/server.h"
#include "platform/sys/sysmgr.h"
#include "platform/testing/platform_test.h"
#include "server/in_process_server.h"
#include "server/request_builder.h"
#include "server/rib_client.h"
#include "support/vdc_claim.h"

namespace morva::server {
namespace {

using test::eventually;
using test::Message;
using test::RibConnection;

class ServerMutation : public InProcessServerTest {
 protected:
  ServerMutation() : InProcessServerTest("/tmp/morva-fuzz-XXXXXX", 0) {
    handler_ = std::make_unique<apply::ApplyHandler>(apply::ApplyConfig{});
  }
  void TearDown() override {
    connection_.reset();
    InProcessServerTest::TearDown();
  }

  RibConnection& connection() {
    if (connection_ == nullptr) connection_ = std::make_unique<RibConnection>();
    return *connection_;
  }
  // Sends and waits until the server has read the message, or has given the connection up.
  void send(const Message& m) {
    const ServerStats before = server_->stats();
    if (connection().send(m) != 0) {
      connection_.reset();
      ASSERT_EQ(connection().send(m), 0);
    }
    ASSERT_TRUE(eventually([&] {
      const ServerStats now = server_->stats();
      return now.received > before.received || now.dropped_connections > before.dropped_connections;
    }));
    if (server_->stats().dropped_connections > before.dropped_connections) connection_.reset();
  }
  uint32_t ospf_link() {
    const morva_pib* p = pib("ospf");
    if (p == nullptr) {
      send(test::registration({"ospf"}));
      send(test::deregistration("no-such-client"));  // the registration is done once this is read
      p = pib("ospf");
    }
    return p != nullptr ? morva_ptr_link(p) : 0;
  }

  static Message from_bytes(const std::vector<uint8_t>& b) {
    Message m(0, b.size());
    for (size_t i = 0; i < b.size(); ++i) m.put<uint8_t>(i, b[i]);
    return m;
  }
  static std::vector<uint8_t> bytes_of(const Message& m) {
    return std::vector<uint8_t>(m.data(), m.data() + m.size());
  }

  std::vector<uint8_t> base_message(uint32_t link, std::mt19937& rng) {
    auto with_client = [&](Message m, size_t at) { return bytes_of(m.put<uint32_t>(at, link)); };
    switch (rng() % 8) {
      case 0:
        return bytes_of(test::registration({"isis", "rip"}));
      case 1:
        return bytes_of(test::deregistration("isis"));
      case 2:
        return with_client(test::batch(MORVA_REQ_ADD_ROUTES, 2, MORVA_ADD_ROUTE_REC_SIZE), 20);
      case 3:
        return with_client(test::batch(MORVA_REQ_DELETE_ROUTES, 1, MORVA_DELETE_ROUTE_REC_SIZE),
                           20);
      case 4:
        return with_client(test::batch(MORVA_REQ_ADD_RNHS, 2, MORVA_RNH_REC_SIZE), 20);
      case 5:
        return with_client(test::delete_all(MORVA_REQ_DELETE_ALL_ROUTES), 20);
      case 6:
        return with_client(test::notify(MORVA_REQ_NOTIFY), 20);
      default:
        return bytes_of(test::aged_interval(MORVA_AGED_RT_INTERVAL_MIN));
    }
  }

  std::unique_ptr<RibConnection> connection_;
};

TEST_F(ServerMutation, MutatedRequestsLeaveTheServerServing) {
  uint64_t accepted = 0, refused = 0;  // of the mutated messages alone
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 600; ++i) {
      const uint32_t link = ospf_link();
      ASSERT_NE(link, 0u) << "seed " << seed << " case " << i;
      std::vector<uint8_t> m = base_message(link, rng);
      for (int s = 0, n = 1 + int(rng() % 3); s < n; ++s) {
        switch (rng() % 6) {
          case 0:
            if (!m.empty()) m[rng() % m.size()] ^= uint8_t(1u << (rng() % 8));
            break;
          case 1:
            m.resize(m.empty() ? 0 : rng() % m.size());
            break;
          case 2:
            m.resize(m.size() + 1 + rng() % 100, uint8_t(rng()));
            break;
          case 3:
            if (m.size() >= 44) m[40 + rng() % 4] = uint8_t(rng());
            break;
          case 4:  // a register count or a name byte
            if (m.size() > 40) m[32 + rng() % (m.size() - 32)] = uint8_t(rng() % 2 ? 'x' : rng());
            break;
          case 5:
            if (m.size() >= 4) m[2] = uint8_t(rng() % 32);
            break;
        }
      }
      const ServerStats before = server_->stats();
      send(from_bytes(m));
      ASSERT_FALSE(HasFatalFailure()) << "seed " << seed << " case " << i;
      accepted += server_->stats().accepted - before.accepted;
      refused += server_->stats().refused - before.refused;
      ASSERT_LE(server_->stats().clients, 32u);
      send(test::deregistration("no-such-client"));  // any registration above is done by now
      ASSERT_LE(pib_count(), kMaxClients) << "seed " << seed << " case " << i;
    }
  }
  EXPECT_EQ(pib_count(), server_->stats().clients);
  // The mutations reached the checks both ways, not only as refusals.
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
  // Still serving: every client the mutations registered leaves again, and a new one registers and
  // shows up.
  connection_.reset();
  for (const ClientView& c : server_->registrations()) send(test::deregistration(c.name));
  send(test::deregistration("no-such-client"));
  EXPECT_EQ(server_->stats().clients, 0u);
  send(test::registration({"final"}));
  send(test::deregistration("no-such-client"));
  EXPECT_NE(pib("final"), nullptr);
  EXPECT_EQ(pib_count(), server_->stats().clients);
}

}  // namespace
}  // namespace morva::server
