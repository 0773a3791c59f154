// The server in a thread of the test process, fed raw requests over the transport: registration
// and deregistration, the full client table, requests counted for the next stage, and bad input
// that must leave the server running and the RIB as it was.

#include "daemon/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/sysmgr.h"
#include "platform/testing/platform_test.h"
#include "server/request_builder.h"
#include "server/rib_client.h"
#include "server/vdc_claim.h"

namespace morva::server {
namespace {

using test::eventually;
using test::Message;
using test::RibConnection;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_test::reset();
    platform_test::set_system_log(false);
    platform_test::force_rate_limit_answer(1);  // every refusal logs, however many
    vdc_ = test::claim_vdc();
    ASSERT_NE(vdc_, 0u);
    char dir[] = "/tmp/morva-server-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    base_ = dir;
    ServerConfig config;
    config.vdc = vdc_;
    config.rundir = base_ + "/run";
    config.trace_path = base_ + "/trace";
    ASSERT_TRUE(server_.start(config));
    serving_ = std::thread([this] { server_.run(); });
  }

  void TearDown() override {
    server_.request_stop();
    if (serving_.joinable()) serving_.join();
    server_.shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
    sem_unlink(test::gate_name(vdc_).c_str());
    platform_test::reset();
  }

  // Sends and waits until the server has read the message (and, being one thread, handled
  // every earlier one).
  void send(RibConnection& c, const Message& m) {
    const uint64_t before = server_.stats().received;
    ASSERT_EQ(c.send(m), 0);
    ASSERT_TRUE(eventually([&] { return server_.stats().received > before; }));
  }

  // Registration is handled right after the message is counted; a second message on the same
  // connection proves it done.
  void send_and_settle(RibConnection& c, const Message& m) {
    send(c, m);
    send(c, test::deregistration("no-such-client"));
  }

  const morva_pib* pib(const std::string& name) {
    return test::find_pib(server_.store().pib_root()->first_pib, name);
  }
  size_t pib_count() { return test::count_pibs(server_.store().pib_root()->first_pib); }

  bool logged(const std::string& fragment) {
    for (const auto& line : platform_test::log_lines()) {
      if (line.text.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  uint32_t vdc_ = 0;
  std::string base_;
  Server server_;
  std::thread serving_;
};

TEST_F(ServerTest, RegistrationCreatesAPibPerClient) {
  RibConnection c;
  ASSERT_TRUE(c.is_open());
  Message m = test::registration({"ospf", "isis"}, 3);
  m.put<uint32_t>(40 + 60 + 56, 5);  // isis: type 5
  m.put<uint32_t>(40 + 60 + 36, 1);  // and option bit 31
  m.put<uint32_t>(40 + 60 + 48, 1);  // and option bit 27
  send_and_settle(c, m);

  const uint64_t epid = ksink_get_epid(getpid());
  const morva_pib* ospf = pib("ospf");
  const morva_pib* isis = pib("isis");
  ASSERT_NE(ospf, nullptr);
  ASSERT_NE(isis, nullptr);
  EXPECT_EQ(ospf->client_index, 1);
  EXPECT_EQ(isis->client_index, 2);
  EXPECT_EQ(morva_pib_sender_epid(ospf), epid);
  EXPECT_EQ(morva_pib_sender_epid(isis), epid);
  EXPECT_EQ(ospf->client_type, 3u);
  EXPECT_EQ(isis->client_type, 5u);
  EXPECT_EQ(ospf->flags, 0u);
  EXPECT_EQ(isis->flags, 0x88000000u);

  auto clients = server_.registrations();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].name, "ospf");
  EXPECT_EQ(clients[0].link, morva_ptr_link(ospf));
  EXPECT_EQ(clients[0].pid, getpid());
  EXPECT_EQ(server_.stats().clients, 2u);
}

TEST_F(ServerTest, RegisteringAgainFromTheSameProcessKeepsThePib) {
  RibConnection c;
  send_and_settle(c, test::registration({"bgp"}));
  const morva_pib* first = pib("bgp");
  ASSERT_NE(first, nullptr);
  send_and_settle(c, test::registration({"bgp"}));
  EXPECT_EQ(pib("bgp"), first);
  EXPECT_EQ(pib_count(), 1u);
  EXPECT_TRUE(logged("Duplicate registration of client \"bgp\""));
}

TEST_F(ServerTest, TheThirtyThirdClientIsRefusedAndAFreedIndexIsReused) {
  RibConnection c;
  std::vector<std::string> names;
  for (int i = 0; i < 32; ++i) names.push_back("c" + std::to_string(i));
  for (size_t at = 0; at < names.size(); at += MORVA_REG_MAX_CLIENTS) {
    const size_t n = std::min<size_t>(MORVA_REG_MAX_CLIENTS, names.size() - at);
    send(c, test::registration({names.begin() + long(at), names.begin() + long(at + n)}));
  }
  send_and_settle(c, test::registration({"late"}));
  EXPECT_EQ(pib_count(), 32u);
  EXPECT_EQ(pib("late"), nullptr);
  EXPECT_TRUE(logged("No room for client \"late\""));
  EXPECT_EQ(server_.stats().clients_refused, 1u);

  const uint8_t freed = pib("c7")->client_index;
  send_and_settle(c, test::deregistration("c7"));
  EXPECT_EQ(pib("c7"), nullptr);
  send_and_settle(c, test::registration({"late"}));
  ASSERT_NE(pib("late"), nullptr);
  EXPECT_EQ(pib("late")->client_index, freed);
}

TEST_F(ServerTest, DeregistrationRemovesThePibAndItsRegistration) {
  RibConnection c;
  send_and_settle(c, test::registration({"rip", "eigrp"}));
  send_and_settle(c, test::deregistration("rip"));
  EXPECT_EQ(pib("rip"), nullptr);
  EXPECT_NE(pib("eigrp"), nullptr);
  ASSERT_EQ(server_.registrations().size(), 1u);
  EXPECT_EQ(server_.registrations()[0].name, "eigrp");
}

TEST_F(ServerTest, RequestsOfARegisteredClientAreCountedByFamily) {
  RibConnection c;
  send_and_settle(c, test::registration({"bgp"}));
  const uint32_t link = morva_ptr_link(pib("bgp"));
  send(c, test::batch(MORVA_REQ_ADD_ROUTES, 3, MORVA_ADD_ROUTE_REC_SIZE).put<uint32_t>(20, link));
  send(
      c,
      test::batch(MORVA_REQ_DELETE_ROUTES, 2, MORVA_DELETE_ROUTE_REC_SIZE).put<uint32_t>(20, link));
  send(c, test::batch(MORVA_REQ_ADD_RNHS, 4, MORVA_RNH_REC_SIZE).put<uint32_t>(20, link));
  send(c, test::delete_all(MORVA_REQ_DELETE_ALL_ROUTES).put<uint32_t>(20, link));
  send(c, test::notify(MORVA_REQ_NOTIFY).put<uint32_t>(20, link));
  send(c, test::convergence(MORVA_REQ_CONVERGED).put<uint32_t>(60, link));
  send(c, test::stale_time().put<uint32_t>(56, link));
  send(c, test::aged_interval(3600));

  const RequestHandler& h = server_.handler();
  EXPECT_EQ(h.counts(Family::route_batch).requests, 2u);
  EXPECT_EQ(h.counts(Family::route_batch).records, 5u);
  EXPECT_EQ(h.counts(Family::rnh_batch).records, 4u);
  EXPECT_EQ(h.counts(Family::delete_all).requests, 1u);
  EXPECT_EQ(h.counts(Family::notify).requests, 1u);
  EXPECT_EQ(h.counts(Family::client_state).requests, 2u);
  EXPECT_EQ(h.counts(Family::aged_interval).requests, 1u);
  EXPECT_EQ(h.counts(Family::modify_routes).requests, 0u);
  ServerStats s = server_.stats();
  EXPECT_EQ(s.by_minor[MORVA_REQ_ADD_ROUTES], 1u);
  EXPECT_EQ(s.by_minor[MORVA_REQ_REGISTER], 1u);
  EXPECT_EQ(s.refused, 0u);
}

// A handler that replaces the default sees every accepted request with its client.
class RecordingHandler : public RequestHandler {
 public:
  void route_batch(store::Store& store, const Request& r) override {
    client = r.client != nullptr ? r.client->name : "";
    length = r.length;
    RequestHandler::route_batch(store, r);
  }
  std::string client;
  uint32_t length = 0;
};

TEST(ServerHandler, AReplacementHandlerGetsTheRequestAndItsClient) {
  platform_test::reset();
  platform_test::set_system_log(false);
  const uint32_t vdc = test::claim_vdc();
  ASSERT_NE(vdc, 0u);
  char dir[] = "/tmp/morva-server-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto owned = std::make_unique<RecordingHandler>();
  RecordingHandler* handler = owned.get();
  Server server(std::move(owned));
  ServerConfig config;
  config.vdc = vdc;
  config.rundir = dir;
  ASSERT_TRUE(server.start(config));
  std::thread serving([&] { server.run(); });
  {
    RibConnection c;
    ASSERT_EQ(c.send(test::registration({"static"})), 0);
    ASSERT_TRUE(eventually([&] { return server.registrations().size() == 1; }));
    const uint32_t link = server.registrations()[0].link;
    ASSERT_EQ(
        c.send(
            test::batch(MORVA_REQ_ADD_ROUTES, 1, MORVA_ADD_ROUTE_REC_SIZE).put<uint32_t>(20, link)),
        0);
    ASSERT_TRUE(eventually([&] { return handler->counts(Family::route_batch).requests == 1; }));
  }
  EXPECT_EQ(handler->client, "static");
  EXPECT_EQ(handler->length, 48u + MORVA_ADD_ROUTE_REC_SIZE);
  server.request_stop();
  serving.join();
  server.shutdown();
  std::filesystem::remove_all(dir);
  sem_unlink(test::gate_name(vdc).c_str());
}

// ---- Bad input ----

struct BadCase {
  const char* name;
  Message (*build)(uint32_t link);
  const char* logged;
  bool dropped;
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

class BadRequestTest : public ServerTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadRequestTest, IsRefusedAndTheRibIsLeftAlone) {
  const BadCase& bad = GetParam();
  RibConnection c;
  send_and_settle(c, test::registration({"bgp"}));
  const uint32_t link = morva_ptr_link(pib("bgp"));
  const auto main_before = server_.store().main_stats();
  const auto pib_before = server_.store().pib_stats();
  const ServerStats before = server_.stats();
  platform_test::clear_log_lines();

  send(c, bad.build(link));
  ServerStats after = server_.stats();
  EXPECT_EQ(after.refused, before.refused + 1);
  EXPECT_EQ(after.accepted, before.accepted);
  EXPECT_TRUE(logged(bad.logged)) << bad.logged;

  if (bad.dropped) {
    EXPECT_TRUE(eventually([&] { return server_.stats().connections == 0; }));
    EXPECT_EQ(server_.stats().dropped_connections, before.dropped_connections + 1);
  } else {
    // The connection is still served.
    send(c, test::aged_interval(900));
    EXPECT_EQ(server_.stats().accepted, before.accepted + 1);
  }
  EXPECT_EQ(pib_count(), 1u);
  EXPECT_EQ(server_.registrations().size(), 1u);
  EXPECT_EQ(server_.store().main_stats().bytes_in_use, main_before.bytes_in_use);
  EXPECT_EQ(server_.store().pib_stats().bytes_in_use, pib_before.bytes_in_use);
  EXPECT_EQ(server_.handler().counts(Family::route_batch).requests, 0u);

  // And the server still registers newcomers.
  RibConnection later;
  send_and_settle(later, test::registration({"after"}));
  EXPECT_NE(pib("after"), nullptr);
}

const BadCase kBadCases[] = {
    {"truncated", [](uint32_t) { return Message(MORVA_REQ_REGISTER, 30); },
     "30 bytes: shorter than its fixed part", false},
    {"oversized_deregistration",
     [](uint32_t) { return Message(MORVA_REQ_DEREGISTER, 101).epid_at(24).put_name(40, "bgp"); },
     "101 bytes: longer than its request type", false},
    {"unknown_type", [](uint32_t) { return Message(42, 48); }, "Unknown request type 42", false},
    {"count_not_length",
     [](uint32_t link) {
       return test::batch(MORVA_REQ_ADD_ROUTES, 2, MORVA_ADD_ROUTE_REC_SIZE)
           .put<uint32_t>(20, link)
           .put<uint32_t>(40, 3);
     },
     "record count does not match the length", false},
    {"client_not_the_senders",
     [](uint32_t link) {
       return test::batch(MORVA_REQ_ADD_ROUTES, 1, MORVA_ADD_ROUTE_REC_SIZE)
           .put<uint32_t>(20, link + 8);
     },
     "Unknown routing client", false},
    {"name_without_terminator", [](uint32_t) { return test::registration({std::string(33, 'n')}); },
     "client name without terminator", false},
    {"deregistration_of_a_name_without_terminator",
     [](uint32_t) { return test::deregistration(std::string(33, 'b')); }, "name without terminator",
     false},
    {"header_names_another_process",
     [](uint32_t link) {
       return test::batch(MORVA_REQ_ADD_ROUTES, 1, MORVA_ADD_ROUTE_REC_SIZE)
           .put<uint32_t>(20, link)
           .put<uint32_t>(4, uint32_t(getpid()) + 1);
     },
     "header does not name the connected process", true},
    {"registration_for_another_endpoint",
     [](uint32_t) {
       return test::registration({"spoof"}).put<uint64_t>(24, ksink_get_epid(getpid()) + 1);
     },
     "sender_epid does not name the connected process", true},
};

INSTANTIATE_TEST_SUITE_P(Requests, BadRequestTest, ::testing::ValuesIn(kBadCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ServerTest, AFrameOfAnotherProtocolDropsOnlyThatConnection) {
  RibConnection good;
  send_and_settle(good, test::registration({"bgp"}));
  char path[sizeof(sockaddr_un::sun_path)];
  const mts_address rib{MTS_RIB_NODE, MTS_RIB_SAP};
  ASSERT_EQ(mts_socket_path(&rib, path, sizeof path), 0);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, sizeof path);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(eventually([&] { return server_.stats().connections == 2; }));
  const char junk[] = "GET / HTTP/1.1\r\nHost: morva\r\n\r\n";
  ASSERT_EQ(write(fd, junk, sizeof junk), ssize_t(sizeof junk));
  EXPECT_TRUE(eventually([&] { return server_.stats().connections == 1; }));
  close(fd);
  EXPECT_EQ(server_.stats().dropped_connections, 1u);
  send_and_settle(good, test::registration({"ospf"}));
  EXPECT_NE(pib("ospf"), nullptr);
}

TEST_F(ServerTest, TheTraceHasOneLinePerRequestReceived) {
  RibConnection c;
  send(c, test::registration({"bgp"}));
  send(c, Message(42, 24));
  send(c, test::deregistration("bgp"));
  std::ifstream in(base_ + "/trace");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("minor=1(register)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("client=\"bgp\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("refused: unknown request type"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("minor=2(deregister)"), std::string::npos) << lines[2];
  const std::string sender = "sender=" + std::to_string(getpid()) + "/";
  for (const std::string& line : lines) EXPECT_NE(line.find(sender), std::string::npos) << line;
}

}  // namespace
}  // namespace morva::server
