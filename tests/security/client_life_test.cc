// A client belongs to the process that registered it for as long as that process lives, whatever
// becomes of its connection; once the process has died, its routes stay only for its restart time.

#include <gtest/gtest.h>
#include <morva/morva.h>
#include <morva/records.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/shm/shm.h"
#include "platform/sys/sysmgr.h"
#include "platform/transport/mts.h"
#include "security/security_fixture.h"
#include "server/request_builder.h"
#include "server/rib_client.h"
#include "support/forked_child.h"

namespace morva::test {
namespace {

constexpr uint32_t kDefaultTable = 0x80000001u;

// A client process: starts the library, registers `name` on a handle of its own and adds one
// route, then reports 'r' (or 'x' on failure) and follows the parent's orders: 'c' closes its
// connection, 'q' ends it, 'k' makes it die without deregistering.
int client_process(const std::string& name, uint32_t stale_s, int in, int out) {
  platform_test::set_system_log(false);
  if (!morva_api_init()) return say(out, 'x'), 1;
  uint32_t handle = open_rib_handle();
  morva_reg_info info{};
  info.name = name.c_str();
  info.mts_handle = handle;
  info.client_type = 4;
  morva_pib* pib = handle == MTS_NO_HANDLE ? nullptr : morva_register(&info);
  if (pib == nullptr) return say(out, 'x'), 1;
  morva_route_add_rec rec;
  const uint8_t prefix[16] = {0x20, 0x01, 0x0d, 0xb8, 0x77};
  const uint8_t gateway[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  morva_route_add_direct(&rec, kDefaultTable, prefix, 40, gateway, 2, 1, 10);
  if (!morva_add_route_buf(pib, &rec, 1, 0)) return say(out, 'x'), 1;
  if (stale_s != 0 && !morva_set_pib_stale_time(pib, stale_s)) return say(out, 'x'), 1;
  say(out, 'r');
  for (;;) {
    switch (hear(in, 20000)) {
      case 'c':
        mts_close(handle);
        say(out, 'c');
        break;
      case 'k':
        _exit(0);
      default:
        return 0;
    }
  }
}

class ClientLifeTest : public RuntimeSandboxTest {
 protected:
  void TearDown() override {
    if (pib_segment_ != nullptr) sm_close(pib_segment_);
    RuntimeSandboxTest::TearDown();
  }

  const morva_pib* pib(const std::string& name) {
    if (pib_segment_ == nullptr &&
        MORVA_SM_FAILED(sm_open(MORVA_SHM_PIB_NAME, &pib_segment_, 0, 1, 17))) {
      pib_segment_ = nullptr;
      return nullptr;
    }
    auto* root = static_cast<const morva_pib_root*>(morva_shm_base(pib_segment_));
    return server::test::find_pib(root->first_pib, name);
  }

  std::string routes() const { return run_program(cli({"show", "route"})).out; }

  // Sends, then a message that the server traces, and waits for its line: the server serves one
  // request at a time, so the first has been handled then.
  void send_and_settle(server::test::RibConnection& c, const server::test::Message& m) {
    const std::string trace = base_ + "/trace";
    auto lines = [&] {
      std::ifstream in(trace);
      size_t n = 0;
      for (std::string line; std::getline(in, line);) ++n;
      return n;
    };
    const size_t before = lines();
    ASSERT_EQ(c.send(m), 0);
    ASSERT_EQ(c.send(server::test::deregistration("no-such-client")), 0);
    ASSERT_TRUE(eventually([&] { return lines() >= before + 2; }));
  }

  MorvadChild morvad_;
  morva_shm_handle pib_segment_ = nullptr;
};

TEST_F(ClientLifeTest, ALiveProcessKeepsItsClientAfterClosingItsConnection) {
  ASSERT_TRUE(morvad_.start(vdc_, rundir_, {"--trace", base_ + "/trace"}));
  ForkedChild holder([](int in, int out) { return client_process("held", 0, in, out); });
  ASSERT_EQ(holder.hear_within(10000), 'r');
  holder.tell('c');
  ASSERT_EQ(holder.hear_within(5000), 'c');
  const morva_pib* held = pib("held");
  ASSERT_NE(held, nullptr);
  const uint32_t link = morva_ptr_link(held);

  // Another process asks for the name, then deletes the client's routes in its name.
  server::test::RibConnection intruder;
  ASSERT_TRUE(intruder.is_open());
  send_and_settle(intruder, server::test::registration({"held"}));
  EXPECT_EQ(morva_pib_sender_epid(pib("held")), uint64_t{ksink_get_epid(holder.pid())})
      << "the client of a live process was taken over";
  server::test::Message wipe = server::test::delete_all(MORVA_REQ_DELETE_ALL_ROUTES);
  wipe.put<uint32_t>(20, link);
  send_and_settle(intruder, wipe);
  EXPECT_NE(routes().find("2001:db8:7700::/40 via fe80::1 dev 2 owner held"), std::string::npos);

  // Once the process has ended the name is free for a restarted one.
  holder.tell('q');
  ASSERT_EQ(holder.exit_status(5000), 0);
  ASSERT_TRUE(eventually([&] {
    send_and_settle(intruder, server::test::registration({"held"}));
    return morva_pib_sender_epid(pib("held")) == uint64_t{ksink_get_epid(getpid())};
  }));
  EXPECT_EQ(morvad_.stop(SIGTERM), 0);
}

// The server's client table full: a newcomer on a connection of its own is told why at once
// instead of waiting out its registration.
TEST_F(ClientLifeTest, ANewcomerPastTheClientLimitIsToldWhyAtOnce) {
  ASSERT_TRUE(morvad_.start(vdc_, rundir_));
  server::test::RibConnection filler;
  ASSERT_TRUE(filler.is_open());
  for (int first = 0; first < 32; first += 10) {
    std::vector<std::string> names;
    for (int i = first; i < std::min(first + 10, 32); ++i) names.push_back("c" + std::to_string(i));
    ASSERT_EQ(filler.send(server::test::registration(names)), 0);
  }
  ASSERT_TRUE(eventually([&] { return pib("c31") != nullptr; }));
  ForkedChild newcomer([](int, int out) {
    platform_test::set_system_log(false);
    if (!morva_api_init()) return 1;
    morva_reg_info info{};
    info.name = "one-too-many";
    info.mts_handle = open_rib_handle();
    errno = 0;
    const bool refused = morva_register(&info) == nullptr && errno == ECONNREFUSED;
    say(out, refused ? 'y' : 'n');
    say(out, std::string(morva_last_refusal()) ==
                     "no room for client \"one-too-many\": the server has its most clients (32)"
                 ? 'w'
                 : '-');
    return 0;
  });
  // Well within the library's own budget of about 90 s.
  EXPECT_EQ(newcomer.hear_within(5000), 'y');
  EXPECT_EQ(newcomer.hear_within(1000), 'w');
  EXPECT_NE(pib("c0"), nullptr) << "the registered clients stay";
  EXPECT_EQ(morvad_.stop(SIGTERM), 0);
}

struct RestartCase {
  const char* what;
  const char* restart_time;  // morvad's setting
  uint32_t stale_s;          // the client's own stale time, 0 for none
};

class DeadClientTest : public ClientLifeTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(DeadClientTest, ItsRoutesGoAfterTheRestartTime) {
  const RestartCase& c = GetParam();
  ASSERT_TRUE(morvad_.start(vdc_, rundir_, {"--restart-time", c.restart_time}));
  ForkedChild crashing([&](int in, int out) { return client_process("crashy", c.stale_s, in, out); });
  ASSERT_EQ(crashing.hear_within(10000), 'r');
  ASSERT_NE(routes().find("owner crashy"), std::string::npos);
  crashing.tell('k');
  ASSERT_EQ(crashing.exit_status(5000), 0);
  EXPECT_TRUE(eventually([&] { return pib("crashy") == nullptr; }, 8))
      << "the dead process's client is still registered";
  EXPECT_EQ(routes().find("owner crashy"), std::string::npos) << "its routes still forward";
  EXPECT_EQ(morvad_.stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(RestartTimes, DeadClientTest,
                         ::testing::Values(RestartCase{"ServersRestartTime", "1", 0},
                                           RestartCase{"ClientsStaleTime", "600", 1}),
                         [](const ::testing::TestParamInfo<RestartCase>& p) {
                           return std::string(p.param.what);
                         });

}  // namespace
}  // namespace morva::test
