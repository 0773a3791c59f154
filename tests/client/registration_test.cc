// Registration and deregistration against a RIB server thread of this process: the register
// request byte for byte, the MTS option on every client's handle, the wait for PIBs written now,
// later, or never (and stale ones of another process), the shared lookup budget, the full
// handle table, and deregistration's choice of handle.
#include <morva/morva.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "client/client_table.h"
#include "client/library_fixture.h"
#include "client/pause_stand_in.h"
#include "platform/log/cli.h"
#include "platform/testing/platform_test.h"
#include "platform/transport/mts.h"
#include "support/message_bytes.h"
#include "support/pib_server.h"
#include "support/rib_fixture.h"
#include "support/sent_messages.h"

namespace morva::test {
namespace {

namespace pt = platform_test;

// Failed lookups allowed to one register request, shared by all its clients. A pause comes only
// between lookups, so a request that runs out has paused 8999 times.
constexpr uint32_t kBudget = 9000;
// The bit that registration adds to a handle's MTS_OPC_MORVA option and deregistration takes away,
// leaving the other bits alone.
constexpr uint32_t kRegistered = 0x10;

// Runs the library against a live PibServer on the test's store. Time is measured in pauses: each
// registration pause calls the server's hook, so a test can say after how many pauses a PIB
// appears and then check that exact count.
class Registration : public LibraryOverRib {
 protected:
  void SetUp() override {
    LibraryOverRib::SetUp();
    if (HasFatalFailure()) return;
    server_ = std::make_unique<PibServer>(store());
    ASSERT_TRUE(server_->start()) << strerror(errno);
    // The observer holds a pointer to this fixture and uses server_, so it must be installed after
    // the server exists and removed before the server goes away.
    reset_pauses([this](uint32_t n) { server_->pause_hook(n); });
    ASSERT_TRUE(post_gate());
    ASSERT_EQ(morva_api_init(), 1);
    pt::capture_messages(pt::Capture::record);
  }

  void TearDown() override {
    // The order matters: the observer goes first because it refers to server_, and the server is
    // stopped before the base class takes down the store it works on. server_ is still null if
    // SetUp ended early.
    reset_pauses();
    for (uint32_t h : handles_) mts_close(h);
    if (server_) server_->stop();
    LibraryOverRib::TearDown();
  }

  uint32_t open_handle() {
    const mts_address rib{MTS_RIB_NODE, MTS_RIB_SAP};
    uint32_t h = MTS_NO_HANDLE;
    EXPECT_EQ(mts_open(&rib, &h), 0) << strerror(errno);
    handles_.push_back(h);
    return h;
  }

  // Fields not named here stay zero. The record keeps the name pointer, so the string must outlive
  // the record.
  static morva_reg_info info(const char* name, uint32_t handle, uint16_t type = 3) {
    morva_reg_info r{};
    r.name = name;
    r.mts_handle = handle;
    r.client_type = type;
    return r;
  }

  // A PIB the server wrote before the registration looked, with this process's endpoint id or
  // another one.
  morva_pib* early_pib(const char* name, uint64_t epid = own_epid()) {
    return store().add_client(name, 3, 0, 0, epid);
  }

  // The trace tests need debugging switched on, which takes a CLI context carrying a terminal
  // name.
  static void trace_on() {
    cli_context tty = {};
    cli_set_string(&tty, "_CLI_TTY_NAME_FIELD", "pts/9");
    ASSERT_EQ(morva_api_debug_on(&tty), 1);
  }

  // Looks only at lines of kind 'D', so the same text logged as an ordinary message does not count
  // as traced.
  static bool traced(const std::string& text) {
    for (const auto& line : pt::log_lines()) {
      if (line.kind == 'D' && line.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

  static std::vector<sent_message> sent_with_minor(uint16_t minor) {
    std::vector<sent_message> out;
    for (auto& m : sent_messages()) {
      // The minor number is the upper half of the first 32-bit word; the size check keeps a
      // shorter message from being read past its end.
      if (m.bytes.size() >= 4 && read_u32(m.bytes, 0) >> 16 == minor) out.push_back(m);
    }
    return out;
  }

  std::unique_ptr<PibServer> server_;
  std::vector<uint32_t> handles_;
};

// --- Checks before anything is sent or set -------------------------------------------------------

TEST_F(Registration, RefusedDescriptionsSendAndSetNothing) {
  const uint32_t h = open_handle();
  const std::string name32(32, 'n');
  const std::string name33(33, 'n');
  // Sized for the longest vector passed below, so that a call wrongly accepted would still have
  // room for its results.
  morva_pib* out[11] = {};

  struct refusal {
    const char* what;
    std::vector<morva_reg_info> infos;
  };
  // The last case puts a good client first: its handle must stay untouched too, which shows that
  // the whole vector is checked before any option is set.
  const std::vector<refusal> cases = {
      {"null name", {info(nullptr, h)}},
      {"33-character name", {info(name33.c_str(), h)}},
      {"no handle", {info("ospf", MTS_NO_HANDLE)}},
      {"null name after a good client", {info("ospf", h), info(nullptr, h)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(morva_register_vector(static_cast<int>(c.infos.size()), c.infos.data(), out), 0)
        << c.what;
  }
  // Each of the eleven records is valid by itself, so the refusal is due to their number.
  std::vector<morva_reg_info> eleven(11, info("ospf", h));
  EXPECT_EQ(morva_register_vector(11, eleven.data(), out), 0);
  EXPECT_EQ(morva_register_vector(-1, eleven.data(), out), 0);
  const morva_reg_info one = info("ospf", h);
  EXPECT_EQ(morva_register_vector(1, nullptr, out), 0) << "no records";
  EXPECT_EQ(morva_register_vector(1, &one, nullptr), 0) << "no room for the results";

  EXPECT_TRUE(sent_messages().empty());
  // Every good record above used this one handle, so a single zero option covers all the refusals.
  EXPECT_EQ(mts_options_get(h, MTS_OPC_MORVA), 0u);
  EXPECT_EQ(pt::message_line_count(), 0u);
  EXPECT_EQ(registration_pauses(), 0u);

  // The boundary name is accepted: it goes out and is found.
  early_pib(name32.c_str());
  const morva_reg_info ok = info(name32.c_str(), h);
  EXPECT_NE(morva_register(&ok), nullptr);
}

TEST_F(Registration, ClientTypeOutOfRangeIsLoggedOnceBeforeAnythingIsSet) {
  const uint32_t h1 = open_handle(), h2 = open_handle(), h3 = open_handle();
  // Type 21 is the last one accepted and 22, printed as 0x00000016, the first refused. The
  // offender sits in the middle, so the untouched option on h1 shows that the range check covers
  // the vector before the first option is set.
  const morva_reg_info infos[3] = {info("ospf", h1, 21), info("bgp", h2, 22), info("isis", h3)};
  morva_pib* out[3] = {};
  EXPECT_EQ(morva_register_vector(3, infos, out), 0);
  EXPECT_EQ(log_lines_containing("Range check of client type failed from bgp (0x00000016)"), 1);
  EXPECT_EQ(pt::message_line_count(), 1u);
  EXPECT_TRUE(sent_messages().empty());
  EXPECT_EQ(mts_options_get(h1, MTS_OPC_MORVA), 0u);
}

TEST_F(Registration, NothingBeforeStartUp) {
  const uint32_t h = open_handle();
  const morva_reg_info r = info("ospf", h);
  // Zero stands for a library not started. The old value is put back before the checks because
  // TearDown still has to close the library.
  const uint32_t api = morva_api;
  morva_api = 0;
  morva_pib* out = nullptr;
  EXPECT_EQ(morva_register_vector(1, &r, &out), 0);
  EXPECT_EQ(morva_deregister("ospf"), 0);
  morva_api = api;
  EXPECT_TRUE(sent_messages().empty());
  EXPECT_EQ(mts_options_get(h, MTS_OPC_MORVA), 0u);
}

// --- The request and the options -------------------------------------------------------------

TEST_F(Registration, RequestCarriesEveryClientAndGoesOutOnTheLastHandle) {
  const uint32_t h1 = open_handle(), h2 = open_handle(), h3 = open_handle();
  ASSERT_EQ(mts_options_set(h1, MTS_OPC_MORVA, 0x8003), 0);  // bits of others are kept
  // The flags are chosen to show the split into four separate words. The first record sets every
  // bit and gives 1, 1, 1, 1; the second sets BIT29 and BIT27 and gives 0, 1, 0, 1; the third sets
  // BIT31 and BIT28 and gives 1, 0, 1, 0. Bit 0 of the second record reaches none of the words.
  morva_reg_info infos[3] = {info("ospf", h1, 0), info("bgp-65000", h2, 21), info("isis", h3, 7)};
  infos[0].flags = 0xFFFFFFFFu;
  infos[0].client_arg = 0x11223344u;
  infos[0].reserved = 0xDEADBEEFu;  // never read
  infos[1].flags = MORVA_REG_OPT_BIT29 | MORVA_REG_OPT_BIT27 | 0x00000001u;
  infos[2].flags = MORVA_REG_OPT_BIT31 | MORVA_REG_OPT_BIT28;
  infos[2].client_arg = 7;
  morva_pib* pibs[3] = {early_pib("ospf"), early_pib("bgp-65000"), early_pib("isis")};

  morva_pib* out[3] = {};
  ASSERT_EQ(morva_register_vector(3, infos, out), 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i], pibs[i]);
    EXPECT_EQ(morva_client_handle(morva_ptr_link(pibs[i])), infos[i].mts_handle);
  }
  EXPECT_EQ(registration_pauses(), 0u) << "PIBs already there: one lookup each, no pause";

  const auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 1u);
  // Three handles are open, but one request serves all clients and leaves on the handle of the
  // last record.
  EXPECT_EQ(sent[0].handle, h3);
  EXPECT_EQ(sent[0].opcode, MTS_OPC_MORVA);
  EXPECT_EQ(sent[0].node, MTS_RIB_NODE);
  EXPECT_EQ(sent[0].sap, MTS_RIB_SAP);
  auto fields = header_fields(MORVA_REQ_REGISTER);
  fields.push_back(u64_at(24, own_epid()));
  // The number of clients, held in a single byte.
  fields.push_back(u8_at(32, 3));
  const struct {
    const char* name;
    uint32_t bits[4];
    uint32_t arg;
    uint32_t type;
  } recs[3] = {{"ospf", {1, 1, 1, 1}, 0x11223344u, 0},
               {"bgp-65000", {0, 1, 0, 1}, 0, 21},
               {"isis", {1, 0, 1, 0}, 7, 7}};
  for (size_t i = 0; i < 3; ++i) {
    // Records are 60 bytes each and start at 40, 100 and 160, so the message ends at 220. Within a
    // record the name takes 36 bytes, the four option words start at 36, the argument is at 52 and
    // the type at 56.
    const size_t at = 40 + 60 * i;
    fields.push_back(bytes_at(at, recs[i].name));
    for (size_t b = 0; b < 4; ++b) fields.push_back(u32_at(at + 36 + 4 * b, recs[i].bits[b]));
    fields.push_back(u32_at(at + 52, recs[i].arg));
    fields.push_back(u32_at(at + 56, recs[i].type));
  }
  EXPECT_TRUE(message_matches(sent[0].bytes, 40 + 180, fields));

  // The earlier 0x8003 with 0x10 added.
  EXPECT_EQ(mts_options_get(h1, MTS_OPC_MORVA), 0x8013u);
  EXPECT_EQ(mts_options_get(h2, MTS_OPC_MORVA), kRegistered);
  EXPECT_EQ(mts_options_get(h3, MTS_OPC_MORVA), kRegistered);

  server_->pause_hook(1);  // gives the server its turn to read the request
  const auto seen = server_->registrations();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sender_epid, own_epid());
  EXPECT_EQ(seen[0].names, (std::vector<std::string>{"ospf", "bgp-65000", "isis"}));
}

TEST_F(Registration, FailedOptionIsLoggedAndRegistrationGoesOn) {
  const uint32_t h = open_handle();
  morva_pib* pib = early_pib("ospf");
  // Losing the option does not stop the registration: the failure is logged, the request still
  // goes out and the PIB is returned.
  pt::fail_mts_options_set(EBADF);
  const morva_reg_info r = info("ospf", h);
  EXPECT_EQ(morva_register(&r), pib);
  EXPECT_EQ(log_lines_containing("mts_register failed for morva: " + std::string(strerror(EBADF))),
            1);
  EXPECT_EQ(mts_options_get(h, MTS_OPC_MORVA), 0u);
}

TEST_F(Registration, NoClientsOffersAnEmptyRequestWithoutAHandle) {
  // Null arrays are acceptable when the count is 0, unlike the count of 1 refused earlier. There
  // is no last record to supply a handle, so the bare 40-byte request is offered with
  // MTS_NO_HANDLE and the call fails through the transport.
  EXPECT_EQ(morva_register_vector(0, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EBADF) << "the transport refuses the no-handle value";
  const auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].handle, MTS_NO_HANDLE);
  EXPECT_EQ(sent[0].result, -1);
  auto fields = header_fields(MORVA_REQ_REGISTER);
  fields.push_back(u64_at(24, own_epid()));
  EXPECT_TRUE(message_matches(sent[0].bytes, 40, fields));
  EXPECT_EQ(registration_pauses(), 0u);
}

// --- The wait for PIBs -----------------------------------------------------------------------

TEST_F(Registration, LatePibIsWaitedForWithPausesBracketedForTheScheduler) {
  const uint32_t h = open_handle();
  // Lookups 1 to 3 fail and each is followed by a pause; the server writes the PIB at the third
  // pause and lookup 4 finds it. That gives exactly three pauses.
  server_->answer_after(3);
  trace_on();
  const morva_reg_info r = info("ospf", h);
  morva_pib* pib = morva_register(&r);
  ASSERT_NE(pib, nullptr);
  EXPECT_EQ(pib, store().find_client("ospf"));
  EXPECT_EQ(registration_pauses(), 3u);
  EXPECT_EQ(other_sleeps(), 0u);
  // Every pause must fall between the before-yield and after-yield calls; the equal counts below
  // show that no bracket was left open.
  EXPECT_EQ(bracketed_pauses(), 3u);
  const auto sched = pt::sched_counts();
  EXPECT_EQ(sched.before_yield, sched.after_yield);
  EXPECT_TRUE(traced("Register ospf"));
  EXPECT_TRUE(traced("Waiting for PIB ospf"));
  EXPECT_FALSE(traced("Failed to get PIB"));
}

TEST_F(Registration, StalePibOfAnotherProcessDoesNotCountUntilRewritten) {
  const uint32_t h = open_handle();
  // The name matches but the endpoint id is not this process's, so a lookup by name alone would
  // return at once with no pause.
  morva_pib* stale = early_pib("bgp", own_epid() + 1);
  server_->answer_after(5);
  const morva_reg_info r = info("bgp", h);
  EXPECT_EQ(morva_register(&r), stale) << "the server took the record over";
  EXPECT_EQ(registration_pauses(), 5u);
  EXPECT_EQ(morva_pib_sender_epid(stale), own_epid());
}

TEST_F(Registration, PibNeverRewrittenExhaustsTheBudget) {
  const uint32_t h = open_handle();
  morva_pib* stale = early_pib("bgp", own_epid() + 1);
  server_->answer_after(PibServer::kNever);
  trace_on();
  const morva_reg_info r = info("bgp", h);
  morva_pib* out = nullptr;
  EXPECT_EQ(morva_register_vector(1, &r, &out), 0);
  // 9000 failed lookups have 8999 gaps between them.
  EXPECT_EQ(registration_pauses(), kBudget - 1) << "no pause after the last failed lookup";
  EXPECT_EQ(out, stale) << "out holds the last lookup's result";
  // The PIB was found by name but never carried this process's endpoint id, so it must not reach
  // the handle table even though out points to it.
  EXPECT_EQ(morva_client_handle(morva_ptr_link(stale)), MTS_NO_HANDLE);
  EXPECT_TRUE(traced("Failed to get PIB bgp"));
  EXPECT_TRUE(sent_with_minor(MORVA_REQ_DEREGISTER).empty()) << "a timed-out client stays";
  EXPECT_EQ(mts_options_get(h, MTS_OPC_MORVA), kRegistered) << "nothing is undone";
}

// Both counts are pauses since the start of the request, not since the wait for that client began.
// The result is what morva_register_vector must return.
struct budget_case {
  const char* name;
  uint32_t first_after, second_after;
  int result;
};

void PrintTo(const budget_case& c, std::ostream* os) {
  *os << c.name;
}

class SharedBudget : public Registration, public ::testing::WithParamInterface<budget_case> {};

// The first client found at its 9000th lookup leaves one failure for the second, which then has
// no pause left; found at its 8999th, it leaves two, enough for one pause.
INSTANTIATE_TEST_SUITE_P(Cases, SharedBudget,
                         ::testing::Values(budget_case{"second_out_of_budget", kBudget - 1,
                                                       PibServer::kNever, 0},
                                           budget_case{"second_found_after_the_last_pause",
                                                       kBudget - 2, kBudget - 1, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_P(SharedBudget, OneBudgetForAllClientsOfARequest) {
  const budget_case& c = GetParam();
  const uint32_t a = open_handle(), b = open_handle();
  const morva_reg_info two[2] = {info("first", a), info("second", b)};
  server_->answer_client_after(0, c.first_after);
  // In the first case, client one uses 8999 failures and pauses, and the second client's only
  // lookup is failure 9000. In the second case, client one uses 8998, the second client fails
  // once, pauses once and is found.
  server_->answer_client_after(1, c.second_after);
  morva_pib* out[2] = {};
  EXPECT_EQ(morva_register_vector(2, two, out), c.result);
  // Both cases pause 8999 times in total, though one fails and the other succeeds. A budget per
  // client would pause far longer in the failing case.
  EXPECT_EQ(registration_pauses(), kBudget - 1);
  morva_pib* first = store().find_client("first");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(out[0], first);
  EXPECT_EQ(morva_client_handle(morva_ptr_link(first)), a) << "entered before the failure";
  // Null in the case where the server never writes the second PIB, and the found PIB in the other.
  EXPECT_EQ(out[1], store().find_client("second"));
}

// --- The full handle table -------------------------------------------------------------------

TEST_F(Registration, FullTableDeregistersTheRefusedClientByName) {
  const uint32_t h = open_handle();
  // Unrelated clients take every slot, so the lookup of the PIB succeeds and only the entry into
  // the table fails.
  for (uint32_t i = 0; i < MORVA_CLIENT_SLOTS; ++i) {
    ASSERT_EQ(morva_client_add(0x31000000u + 8 * i, 100 + i), 0);
  }
  morva_pib* pib = early_pib("ospf");
  trace_on();
  const morva_reg_info r = info("ospf", h);
  EXPECT_EQ(morva_register(&r), nullptr) << "null although the PIB was found";

  EXPECT_TRUE(traced("Failed to add PIB ospf to array, err: 28"));
  EXPECT_TRUE(traced("Deregister ospf"));
  EXPECT_EQ(morva_client_handle(morva_ptr_link(pib)), MTS_NO_HANDLE);
  EXPECT_EQ(mts_options_get(h, MTS_OPC_MORVA), kRegistered)
      << "the deregistration found no slot, so the option stays";
  ASSERT_EQ(sent_with_minor(MORVA_REQ_REGISTER).size(), 1u);
  // The refused client is deregistered by name right after its own registration, so both requests
  // are among the captured messages and have to be picked out by minor number.
  const auto dereg = sent_with_minor(MORVA_REQ_DEREGISTER);
  ASSERT_EQ(dereg.size(), 1u);
  EXPECT_EQ(dereg[0].handle, MTS_NO_HANDLE) << "offered without a handle";
  EXPECT_TRUE(server_->deregistered_names().empty());
}

// --- Deregistration --------------------------------------------------------------------------

TEST_F(Registration, DeregisterFreesTheSlotClearsTheOptionAndTellsTheServer) {
  const uint32_t h = open_handle();
  // Bits belonging to others: registering turns 0x0101 into 0x0111, and deregistering must bring
  // back exactly 0x0101.
  ASSERT_EQ(mts_options_set(h, MTS_OPC_MORVA, 0x0101), 0);
  morva_pib* pib = early_pib("ospf");
  const morva_reg_info r = info("ospf", h);
  ASSERT_EQ(morva_register(&r), pib);
  EXPECT_EQ(mts_options_get(h, MTS_OPC_MORVA), 0x0111u);
  // Drops the register request, so the single message expected below is the deregistration.
  pt::clear_captured_messages();

  ASSERT_EQ(morva_deregister("ospf"), 1);
  EXPECT_EQ(morva_client_handle(morva_ptr_link(pib)), MTS_NO_HANDLE);
  EXPECT_EQ(mts_options_get(h, MTS_OPC_MORVA), 0x0101u);
  const auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].handle, h);
  auto fields = header_fields(MORVA_REQ_DEREGISTER);
  // The endpoint id at 24 and the name at 40 sit where the register request has its endpoint id
  // and its first record's name.
  fields.push_back(u64_at(24, own_epid()));
  fields.push_back(bytes_at(40, "ospf"));
  EXPECT_TRUE(message_matches(sent[0].bytes, MORVA_DEREGISTER_MSG_SIZE, fields));

  // The server sees it once it has read its sockets; a pause hands it the turn.
  server_->pause_hook(1);
  EXPECT_EQ(server_->deregistered_names(), std::vector<std::string>{"ospf"});
}

TEST_F(Registration, DeregisterWithoutASlotOffersTheRequestWithoutAHandle) {
  const uint32_t h = open_handle();
  ASSERT_EQ(mts_options_set(h, MTS_OPC_MORVA, kRegistered), 0);
  early_pib("known-elsewhere");
  // Two ways to end up without a handle: no PIB of that name in the store, or a PIB that exists
  // but has no slot in the handle table.
  for (const char* name : {"no-such-pib", "known-elsewhere"}) {
    SCOPED_TRACE(name);
    pt::clear_captured_messages();
    // Cleared so that EBADF must come from this call and not from the previous pass.
    errno = 0;
    EXPECT_EQ(morva_deregister(name), 0) << "the transport refuses the no-handle value";
    EXPECT_EQ(errno, EBADF);
    const auto sent = sent_messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].handle, MTS_NO_HANDLE);
    EXPECT_EQ(read_u32(sent[0].bytes, 0) >> 16, MORVA_REQ_DEREGISTER);
  }
  // Without a slot nothing leads from the name to h, so its option keeps the bit.
  EXPECT_EQ(mts_options_get(h, MTS_OPC_MORVA), kRegistered);
  EXPECT_EQ(pt::message_line_count(), 0u) << "quiet policy";
}

TEST_F(Registration, DeregisterRefusesBadNames) {
  const std::string name33(33, 'n');
  // Names are held to the same limit as in registration: null and 33 characters are refused before
  // a message is built.
  EXPECT_EQ(morva_deregister(nullptr), 0);
  EXPECT_EQ(morva_deregister(name33.c_str()), 0);
  EXPECT_TRUE(sent_messages().empty());
}

TEST_F(Registration, FailedOptionClearIsLoggedOnlyOnTheActiveVdc) {
  for (bool active : {true, false}) {
    SCOPED_TRACE(active ? "active" : "standby");
    const uint32_t h = open_handle();
    // Each pass uses its own name and handle, so the second starts with a new PIB and not with
    // what the first left behind.
    const std::string name = active ? "active-client" : "standby-client";
    morva_pib* pib = early_pib(name.c_str());
    const morva_reg_info r = info(name.c_str(), h);
    ASSERT_EQ(morva_register(&r), pib);
    pt::clear_log_lines();
    pt::set_vdc_active(active);
    // Armed only after the registration, which sets an option as well and would otherwise use up
    // the failure.
    pt::fail_mts_options_set(EINVAL);
    // On the standby VDC the send is excused too.
    EXPECT_EQ(morva_deregister(name.c_str()), 1);
    // Put back before the checks, so a failed expectation cannot leave the standby state to later
    // code.
    pt::set_vdc_active(true);
    EXPECT_EQ(
        log_lines_containing("mts_deregister failed for morva: " + std::string(strerror(EINVAL))),
        active ? 1 : 0);
    // The slot is freed on both passes although clearing the option failed, so a failed clear does
    // not keep the client in the table.
    EXPECT_EQ(morva_client_handle(morva_ptr_link(pib)), MTS_NO_HANDLE);
  }
}

}  // namespace
}  // namespace morva::test
