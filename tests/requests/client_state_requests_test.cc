// Client-state requests that carry only caller values: convergence notification requests and
// the aged-route interval.  (The ones that read the client's own PIB are tested with a store.)
#include <cerrno>
#include <string>
#include <vector>

#include "platform/log/cli.h"
#include "requests/request_fixture.h"

namespace morva::test {
namespace {

using ClientStateRequest = RequestTest;

TEST_F(ClientStateRequest, ConvergenceNotifyCopiesAllThirtyThreeNameBytes) {
  char name[33];
  for (int i = 0; i < 33; ++i) name[i] = static_cast<char>(i % 3 == 0 ? 0 : 'a' + i);
  ASSERT_EQ(morva_clt_req_convergence_nfy(0x80000010u, client(), name), 1);
  const auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].handle, handle());
  auto f = header_fields(23);
  f.push_back(u32_at(20, 0x80000010u));
  f.push_back(bytes_at(24, std::string(name, 33)));
  f.push_back(u32_at(60, kClient));
  f.push_back(u64_at(64, own_epid()));
  EXPECT_TRUE(message_matches(sent[0].bytes, 72, f));
}

TEST_F(ClientStateRequest, ConvergenceRequestsRefuseZeroArguments) {
  char name[33] = "x";
  EXPECT_EQ(morva_clt_req_convergence_nfy(0, client(), name), 0);
  EXPECT_EQ(morva_clt_req_convergence_nfy(1, nullptr, name), 0);
  EXPECT_EQ(morva_clt_req_convergence_nfy(1, client(), nullptr), 0);
  EXPECT_EQ(morva_clt_set_converged(0, client()), 0);
  EXPECT_EQ(morva_clt_set_converged(1, nullptr), 0);
  EXPECT_EQ(morva_clt_set_converged_all(nullptr), 0);
  EXPECT_EQ(morva_set_pib_stale_time(nullptr, 30), 0);
  EXPECT_EQ(morva_set_pib_stale_time(client(), 0), 0);
  EXPECT_TRUE(sent_messages().empty());
}

struct interval_case {
  int32_t interval;
  bool sent;
};

void PrintTo(const interval_case& c, std::ostream* os) {
  *os << c.interval;
}

class AgedRouteInterval : public RequestTest,
                          public ::testing::WithParamInterface<interval_case> {};

TEST_P(AgedRouteInterval, RangeIsInclusive) {
  const auto c = GetParam();
  EXPECT_EQ(morva_set_aged_route_interval(client(), c.interval), c.sent ? 1 : 0);
  const auto sent = sent_messages();
  ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
  if (!c.sent) return;
  EXPECT_EQ(sent[0].handle, handle());
  auto f = header_fields(29);
  f.push_back(u32_at(20, static_cast<uint32_t>(c.interval)));
  EXPECT_TRUE(message_matches(sent[0].bytes, 24, f));
}

INSTANTIATE_TEST_SUITE_P(Table, AgedRouteInterval,
                         ::testing::Values(interval_case{899, false}, interval_case{900, true},
                                           interval_case{3600, true}, interval_case{108000, true},
                                           interval_case{108001, false}, interval_case{-1, false},
                                           interval_case{INT32_MIN, false}));

TEST_F(ClientStateRequest, AgedRouteIntervalNeedsStartUpAndLogsAFailedSend) {
  refuse_send(0, -1, ENOBUFS);
  EXPECT_EQ(morva_set_aged_route_interval(client(), 900), 0);
  EXPECT_EQ(log_lines_containing("Send to morva failed: " + std::string(strerror(ENOBUFS))), 1);
  morva_api = 0;
  EXPECT_EQ(morva_set_aged_route_interval(client(), 900), 0);
  EXPECT_EQ(sent_messages().size(), 1u);
}

// The new interval is traced before the message goes out; a refused value is not traced.
TEST_F(ClientStateRequest, AgedRouteIntervalIsTracedWhenAccepted) {
  cli_context tty = {};
  cli_set_string(&tty, "_CLI_TTY_NAME_FIELD", "pts/3");
  ASSERT_EQ(morva_api_debug_on(&tty), 1);
  const auto traces = [] {
    std::vector<std::string> out;
    for (const auto& line : platform_test::log_lines()) {
      if (line.kind == 'D' && line.text.find("AgedRt") != std::string::npos)
        out.push_back(line.text);
    }
    return out;
  };
  EXPECT_EQ(morva_set_aged_route_interval(client(), 899), 0);
  EXPECT_TRUE(traces().empty());
  ASSERT_EQ(morva_set_aged_route_interval(client(), 7200), 1);
  const auto lines = traces();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("New AgedRt interval 7200"), std::string::npos) << lines[0];
}

TEST_F(ClientStateRequest, ConvergenceRequestsAreQuiet) {
  char name[33] = "peer";
  refuse_send(0, -1, ENOBUFS);
  EXPECT_EQ(morva_clt_req_convergence_nfy(5, client(), name), 0);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(log_lines_containing("Send to morva failed"), 0);
}

}  // namespace
}  // namespace morva::test
