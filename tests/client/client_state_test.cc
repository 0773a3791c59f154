// Client-state requests that read the sending client's own PIB (convergence signals and the
// stale time), and the convergence query that reads the client's per-table block, against PIBs
// and NIBs built by the store.
#include <morva/morva.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "client/client_table.h"
#include "client/library_fixture.h"
#include "platform/testing/platform_test.h"
#include "platform/transport/mts.h"
#include "support/message_bytes.h"
#include "support/rib_fixture.h"
#include "support/sent_messages.h"

namespace morva::test {
namespace {

namespace pt = platform_test;

// Differs from store::kDefaultTableId, which the query tests rely on to tell the two tables'
// blocks apart.
constexpr uint32_t kTable = 0x80000007u;

// Gives each test one client that exists in the store and in the handle table without having
// registered, and no server to answer. Its messages are only recorded, so a test inspects what
// would have gone out and on which handle.
class ClientState : public LibraryOverRib {
 protected:
  void SetUp() override {
    LibraryOverRib::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(post_gate());
    ASSERT_EQ(morva_api_init(), 1);
    pt::capture_messages(pt::Capture::record_without_server);
    const mts_address rib{MTS_RIB_NODE, MTS_RIB_SAP};
    ASSERT_EQ(mts_open(&rib, &handle_), 0) << strerror(errno);
    // A 32-character name fills the field up to its terminator.
    pib_ = add_client("client-name-of-thirty-two-chars!", 5);
    ASSERT_NE(pib_, nullptr);
    // Entered by hand in place of a registration. The table is keyed by the PIB's link, and the
    // tests expect each recorded message to carry the handle stored here.
    ASSERT_EQ(morva_client_add(morva_ptr_link(pib_), handle_), 0);
  }

  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then no handle may have been opened; the
    // initial MTS_NO_HANDLE marks that case.
    if (handle_ != MTS_NO_HANDLE) mts_close(handle_);
    LibraryOverRib::TearDown();
  }

  static std::string pib_name() { return "client-name-of-thirty-two-chars!"; }

  morva_pib* pib_ = nullptr;
  uint32_t handle_ = MTS_NO_HANDLE;
};

TEST_F(ClientState, ConvergedSignalsCarryTheClientsOwnName) {
  struct signal_case {
    const char* what;
    uint16_t minor;
    uint32_t table;
  };
  for (const signal_case& c : {signal_case{"one table", MORVA_REQ_CONVERGED, kTable},
                               signal_case{"all tables", MORVA_REQ_CONVERGED_ALL, 0}}) {
    SCOPED_TRACE(c.what);
    // Drops the previous case's message, so that the count of one below belongs to this case
    // alone.
    pt::clear_captured_messages();
    const int result = c.minor == MORVA_REQ_CONVERGED ? morva_clt_set_converged(c.table, pib_)
                                                      : morva_clt_set_converged_all(pib_);
    ASSERT_EQ(result, 1);
    const auto sent = sent_messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].handle, handle_);
    auto f = header_fields(c.minor);
    // The table precedes the name here. The name field spans 36 bytes, 24 to 59, so a 32-character
    // name still has its terminator; the link follows at 60 and the endpoint id at 64, which ends
    // the message at 72 bytes.
    f.push_back(u32_at(20, c.table));
    f.push_back(bytes_at(24, pib_name()));
    f.push_back(u32_at(60, morva_ptr_link(pib_)));
    f.push_back(u64_at(64, own_epid()));
    EXPECT_TRUE(message_matches(sent[0].bytes, 72, f));
  }
}

TEST_F(ClientState, StaleTimeMessageAndItsLoggedFailure) {
  ASSERT_EQ(morva_set_pib_stale_time(pib_, 0x00C0FFEEu), 1);
  auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].handle, handle_);
  auto f = header_fields(MORVA_REQ_STALE_TIME);
  // There is no table in this message, so the name starts at 20 and the link at 20 + 36 = 56. The
  // endpoint id still sits at 64, leaving bytes 60 to 63 between them, and the stale time follows
  // at 72.
  f.push_back(bytes_at(20, pib_name()));
  f.push_back(u32_at(56, morva_ptr_link(pib_)));
  f.push_back(u64_at(64, own_epid()));
  f.push_back(u32_at(72, 0x00C0FFEEu));
  EXPECT_TRUE(message_matches(sent[0].bytes, 80, f));

  // Armed after the successful call above, so the single log line expected below can only come
  // from the second call.
  refuse_send(0, -1, ENOBUFS);
  EXPECT_EQ(morva_set_pib_stale_time(pib_, 30), 0);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(log_lines_containing("Send to morva failed: " + std::string(strerror(ENOBUFS))), 1);
}

TEST_F(ClientState, ConvergedSignalsAreQuietOnFailure) {
  refuse_send(0, -1, ENOBUFS);
  EXPECT_EQ(morva_clt_set_converged(kTable, pib_), 0);
  refuse_send(0, -1, ENOBUFS);
  EXPECT_EQ(morva_clt_set_converged_all(pib_), 0);
  // Unlike the stale-time request, a refused signal reports its failure by the return value alone
  // and logs no line.
  EXPECT_EQ(pt::message_line_count(), 0u);
}

// --- The convergence query -------------------------------------------------------------------

struct query_case {
  // One state of the client's block and the answer it must give. When has_nib is false no block is
  // made and nib_flags is not used.
  const char* name;
  bool has_nib;
  uint32_t nib_flags;
  int expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const query_case& c, std::ostream* os) {
  *os << c.name;
}

class ConvergenceQuery : public ClientState, public ::testing::WithParamInterface<query_case> {};

// The flag has to be tested as a mask: all bits set still answers 1, while every bit except the
// flag answers 0, so neither an equality test nor a non-zero test would pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvergenceQuery,
    ::testing::Values(query_case{"flag_set", true, MORVA_NIB_FLAG_CONVERGED, 1},
                      query_case{"flag_among_others", true, 0xFFFFFFFFu, 1},
                      query_case{"other_flags_only", true, ~MORVA_NIB_FLAG_CONVERGED, 0},
                      query_case{"flag_clear", true, 0, 0},
                      query_case{"no_block_in_the_table", false, 0, 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_P(ConvergenceQuery, AnswersFromTheClientsBlockInTheTable) {
  const query_case& c = GetParam();
  ASSERT_NE(add_table(kTable, "t7"), nullptr);
  // The client's block in another table has the flag, which must not leak into this answer.
  {
    // The guard's scope ends before the query, because the query takes the read lock itself.
    auto guard = write_guard();
    store().nib_for(pib_, store::kDefaultTableId)->flags = MORVA_NIB_FLAG_CONVERGED;
    if (c.has_nib) store().nib_for(pib_, kTable)->flags = c.nib_flags;
  }
  const auto before = pt::lock_counts();
  EXPECT_EQ(morva_clt_is_converged(kTable, pib_name().c_str()), c.expected);
  const auto after = pt::lock_counts();
  // The number of read acquisitions is left open, but there must be at least one, and each must be
  // released before the query returns.
  EXPECT_GE(after.read_acquires - before.read_acquires, 1u);
  EXPECT_EQ(after.read_acquires - before.read_acquires, after.read_releases - before.read_releases);
  EXPECT_TRUE(sent_messages().empty());
}

TEST_F(ClientState, ConvergenceQueryWithoutAnAnswer) {
  {
    auto guard = write_guard();
    store().nib_for(pib_, store::kDefaultTableId)->flags = MORVA_NIB_FLAG_CONVERGED;
  }
  // Shows that the flag is readable through this name and table, so the zeros below come from the
  // changed argument or state and not from a missing block.
  EXPECT_EQ(morva_clt_is_converged(store::kDefaultTableId, pib_name().c_str()), 1);
  EXPECT_EQ(morva_clt_is_converged(store::kDefaultTableId, "no-such-client"), 0);
  // "all" names no client; no table field answers for all of them.
  EXPECT_EQ(morva_clt_is_converged(store::kDefaultTableId, "all"), 0);

  // Taken after the queries above, since those do acquire the lock and would spoil the comparison.
  const auto before = pt::lock_counts();
  EXPECT_EQ(morva_clt_is_converged(store::kDefaultTableId, nullptr), 0);
  // Saved and put back because TearDown closes the library through the same global state.
  const uint32_t api = morva_api;
  morva_api = 0;
  EXPECT_EQ(morva_clt_is_converged(store::kDefaultTableId, pib_name().c_str()), 0);
  morva_api = api;
  const auto after = pt::lock_counts();
  EXPECT_EQ(after.read_acquires, before.read_acquires) << "refused before the lock";
}

}  // namespace
}  // namespace morva::test
