// The send step: destination, opcode, handle, and how a refusal is classified and reported.
#include <cerrno>

#include "requests/request_fixture.h"

namespace morva::test {
namespace {

using SendStep = RequestTest;

TEST_F(SendStep, EveryRequestGoesToTheServerOnTheClientsHandle) {
  ASSERT_EQ(morva_delete_all_routes(client(), 1), 1);
  const auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].handle, handle());
  EXPECT_EQ(sent[0].node, 0xFE000000u);
  EXPECT_EQ(sent[0].sap, 257u);
  EXPECT_EQ(sent[0].opcode, 0xD001u);
}

TEST_F(SendStep, UnknownClientIsOfferedOnTheNoHandleValue) {
  auto* stranger = morva_link_to<morva_pib>(0x31009000u);
  morva_delete_all_rnhs(stranger, 0);
  const auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].handle, 0xFFFFFFFFu);
}

struct refusal_case {
  const char* name;
  int result;
  int error;
  bool vdc_active;
  int expected;  // the request's result
};

void PrintTo(const refusal_case& c, std::ostream* os) {
  *os << c.name;
}

class SendStepRefusal : public RequestTest, public ::testing::WithParamInterface<refusal_case> {};

// Each case through a logged request (delete all routes) and a quiet one (denotify): the result
// and errno agree, and only the logged request reports a true failure.
TEST_P(SendStepRefusal, ClassifiesAndReports) {
  const refusal_case& c = GetParam();
  platform_test::set_vdc_active(c.vdc_active);

  refuse_send(0, c.result, c.error);
  const int logged = morva_delete_all_routes(client(), 7);
  const int logged_errno = errno;
  EXPECT_EQ(logged, c.expected);
  EXPECT_EQ(logged_errno, c.error);
  const bool failed = c.expected == 0;
  EXPECT_EQ(log_lines_containing("Send to morva failed: " + std::string(strerror(c.error))),
            failed ? 1 : 0);

  refuse_send(0, c.result, c.error);
  const int quiet = morva_denotify_request(client(), 1, nullptr);
  EXPECT_EQ(quiet, c.expected);
  EXPECT_EQ(errno, c.error);
  EXPECT_EQ(log_lines_containing("Send to morva failed"), failed ? 1 : 0);  // still only one
  EXPECT_EQ(sent_messages().size(), 2u);  // refused or not, both were offered
}

INSTANTIATE_TEST_SUITE_P(Table, SendStepRefusal,
                         ::testing::Values(refusal_case{"accepted", 0, 0, true, 1},
                                           refusal_case{"accepted_inactive", 0, 0, false, 1},
                                           refusal_case{"server_gone", -1, EPIPE, true, 1},
                                           refusal_case{"standby_vdc", -1, ECONNREFUSED, false, 1},
                                           refusal_case{"positive_result", 3, EAGAIN, true, 1},
                                           refusal_case{"refused", -1, ECONNREFUSED, true, 0},
                                           refusal_case{"refused_no_errno", -1, 0, true, 0},
                                           refusal_case{"refused_too_big", -1, EMSGSIZE, true, 0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SendStep, ErrnoIsClearedBeforeASuccessfulSend) {
  errno = EINTR;
  ASSERT_EQ(morva_delete_all_routes(client(), 0), 1);
  EXPECT_EQ(errno, 0);
}

}  // namespace
}  // namespace morva::test
