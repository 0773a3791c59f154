// The server's checks of a request before it acts on it: what it accepts, what it refuses and
// with which report, and when it gives the connection up.

#include "daemon/request_check.h"

#include <gtest/gtest.h>
#include <morva/layout.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/sys/sysmgr.h"
#include "platform/testing/platform_test.h"
#include "server/request_builder.h"

namespace morva::server {
namespace {

using test::aged_interval;
using test::batch;
using test::convergence;
using test::delete_all;
using test::deregistration;
using test::kClientLink;
using test::Message;
using test::notify;
using test::registration;
using test::stale_time;

// Feeds built requests to check_request and compares the verdict, the drop flag and the logged
// report with what a table of cases expects. A Case builds its message when the test runs, and the
// fixture holds a registry with one client, "bgp", registered by this process under the link that
// the builders write into their messages. The separate tests after the table change that registry
// first, to show that the verdict depends on who registered the client and not on the message
// alone.
struct Case {
  const char* name;
  std::function<Message()> build;
  bool accepted;
  const char* log_fragment;  // expected in the one line logged; null when accepted
  // Set in the table for the three cases whose header or sender_epid contradicts the connected
  // process; other refusals leave the connection open.
  bool drop = false;
  uint32_t opcode = MTS_OPC_MORVA;
  pid_t peer_pid = 0;  // 0: this process
  // GoogleTest finds this by argument-dependent lookup and prints the case's name on failure;
  // without it the struct would be dumped as raw bytes.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class RequestCheckTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The table test counts log lines exactly, so nothing logged by an earlier test may remain.
    platform_test::reset();
    platform_test::set_system_log(false);
    // The start field keeps its default, and the table test likewise leaves out check_request's
    // last argument, so start plays no part until a test sets both.
    Registration mine;
    mine.pib = &pib_;
    mine.link = kClientLink;
    mine.pid = getpid();
    mine.epid = ksink_get_epid(getpid());
    std::strcpy(mine.name, "bgp");
    ASSERT_TRUE(registry_.add(mine));
  }
  void TearDown() override { platform_test::reset(); }

  // The registration points at this PIB; being declared before registry_, it is destroyed after
  // it.
  morva_pib pib_{};
  ClientRegistry registry_;
};

TEST_P(RequestCheckTest, AcceptsOrRefusesWithItsReport) {
  const Case& c = GetParam();
  Message m = c.build();
  mts_recv_info info{};
  info.opcode = c.opcode;
  info.dest = {MTS_RIB_NODE, MTS_RIB_SAP};
  info.length = uint32_t(m.size());
  // Messages carry this process's pid in their header, so naming another peer here is enough to
  // make a header that does not match its connection.
  info.peer = {c.peer_pid != 0 ? c.peer_pid : getpid(), getuid(), getgid()};
  CheckedRequest r = check_request(m.data(), info, registry_);
  EXPECT_EQ(r.accepted, c.accepted) << (r.reason != nullptr ? r.reason : "");
  EXPECT_EQ(r.drop_connection, c.drop);
  auto lines = platform_test::log_lines();
  // An accepted request must leave no reason and no log line; a refused one must leave a reason
  // and exactly one line, so a check that reports twice fails as well.
  if (c.accepted) {
    EXPECT_EQ(r.reason, nullptr);
    EXPECT_TRUE(lines.empty());
  } else {
    ASSERT_NE(r.reason, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find(c.log_fragment), std::string::npos) << lines[0].text;
  }
}

// Limits are tried from both sides. A name of 32 characters passes because the field's 33rd byte
// stays zero, while 33 characters leave no terminator. The full chunk is 48 + 7153 * 136 = 972856
// bytes. In batch_count_wraps the count 0x80000001 times 52 is 52 modulo 2^32, just the length of
// the one record present, so a product taken in 32 bits would wrongly match.
const Case kCases[] = {
    // Every request type, well formed.
    {"register_two",
     [] {
       // Two 60-byte client records behind the 40-byte fixed part make 160 bytes.
       return registration({"ospf", "isis"});
     },
     true, nullptr},
    {"register_none", [] { return registration({}); }, true, nullptr},
    {"register_name_of_32", [] { return registration({std::string(32, 'n')}); }, true, nullptr},
    {"deregister", [] { return deregistration("bgp"); }, true, nullptr},
    {"add_routes", [] { return batch(MORVA_REQ_ADD_ROUTES, 3, 136); }, true, nullptr},
    {"add_routes_full_chunk", [] { return batch(MORVA_REQ_ADD_ROUTES, 7153, 136); }, true, nullptr},
    {"delete_routes", [] { return batch(MORVA_REQ_DELETE_ROUTES, 2, 52); }, true, nullptr},
    {"add_rnhs_none", [] { return batch(MORVA_REQ_ADD_RNHS, 0, 28); }, true, nullptr},
    {"delete_rnhs", [] { return batch(MORVA_REQ_DELETE_RNHS, 4, 28); }, true, nullptr},
    {"modify_routes",
     [] {
       // Ten bytes follow the 48-byte batch header and pass with a count of 1. The cases further
       // down show that for this type a zero count and a missing record part are both refused.
       Message m(MORVA_REQ_MODIFY_ROUTES, 48 + 10);
       m.put<uint32_t>(20, kClientLink).epid_at(32).put<uint32_t>(40, 1);
       return m;
     },
     true, nullptr},
    {"notify_ack", [] { return batch(MORVA_REQ_NOTIFY_ACK, 0, 0); }, true, nullptr},
    {"notify_ack_other", [] { return batch(MORVA_REQ_NOTIFY_ACK_OTHER, 0, 0); }, true, nullptr},
    {"delete_all_rnhs", [] { return delete_all(MORVA_REQ_DELETE_ALL_RNHS); }, true, nullptr},
    {"delete_all_routes", [] { return delete_all(MORVA_REQ_DELETE_ALL_ROUTES); }, true, nullptr},
    {"notify", [] { return notify(MORVA_REQ_NOTIFY); }, true, nullptr},
    {"denotify", [] { return notify(MORVA_REQ_DENOTIFY); }, true, nullptr},
    {"convergence_nfy", [] { return convergence(MORVA_REQ_CONVERGENCE_NFY); }, true, nullptr},
    {"converged", [] { return convergence(MORVA_REQ_CONVERGED); }, true, nullptr},
    {"converged_all", [] { return convergence(MORVA_REQ_CONVERGED_ALL); }, true, nullptr},
    {"stale_time", [] { return stale_time(); }, true, nullptr},
    {"aged_interval_low", [] { return aged_interval(MORVA_AGED_RT_INTERVAL_MIN); }, true, nullptr},
    {"aged_interval_high", [] { return aged_interval(MORVA_AGED_RT_INTERVAL_MAX); }, true, nullptr},

    // Transport and header.
    {"other_opcode", [] { return deregistration("bgp"); }, false, "Unknown message opcode 0xd002",
     false, 0xD002},
    {"empty", [] { return Message(0, 0); }, false, "Message with opcode 0xd001 has no payload"},
    {"shorter_than_header", [] { return Message(MORVA_REQ_REGISTER, 19); }, false,
     "19 bytes: shorter than a request header"},
    {"other_major",
     [] {
       Message m = deregistration("bgp");
       // The major version is the first field of the header. The builder writes 38, as the trace
       // tests show, so 39 is wrong by one while the rest of the request stays valid.
       m.put<uint16_t>(0, 39);
       return m;
     },
     false, "unknown major version"},
    {"unknown_type", [] { return Message(99, 40); }, false, "Unknown request type 99"},
    {"unused_type", [] { return Message(5, 40); }, false, "Unknown request type 5"},

    // The sender must be the connected process.
    {"header_pid_not_peer", [] { return deregistration("bgp"); }, false,
     "header does not name the connected process", true, MTS_OPC_MORVA, 1},
    {"header_epid_not_peer",
     [] {
       Message m = deregistration("bgp");
       // The header's pid stays right, so the epid at offset 8 must be compared in its own right.
       m.put<uint32_t>(8, ksink_get_epid(getpid()) + 1);
       return m;
     },
     false, "header does not name the connected process", true},
    {"sender_epid_not_peer",
     [] {
       Message m = batch(MORVA_REQ_ADD_ROUTES, 1, 136);
       // Bit 32 is set while the low half still holds the right epid, so a comparison of 32 bits
       // alone would let this request through.
       m.put<uint64_t>(32, uint64_t(1) << 32 | ksink_get_epid(getpid()));
       return m;
     },
     false, "sender_epid does not name the connected process", true},

    // Lengths and counts.
    {"deregister_short", [] { return Message(MORVA_REQ_DEREGISTER, 99); }, false,
     "99 bytes: shorter than its request type"},
    {"deregister_long",
     [] {
       // One byte more than the 100 of a deregistration. The epid and name are filled in properly,
       // which leaves the length as the sole reason to refuse.
       Message m(MORVA_REQ_DEREGISTER, 101);
       m.epid_at(24).put_name(40, "bgp");
       return m;
     },
     false, "101 bytes: longer than its request type"},
    {"batch_count_too_high",
     [] { return batch(MORVA_REQ_ADD_ROUTES, 3, 136).put<uint32_t>(40, 4); }, false,
     "record count does not match"},
    {"batch_count_wraps",
     [] { return batch(MORVA_REQ_DELETE_ROUTES, 1, 52).put<uint32_t>(40, 0x80000001u); }, false,
     "record count does not match"},
    {"batch_header_cut", [] { return Message(MORVA_REQ_ADD_RNHS, 40); }, false,
     "shorter than its batch header"},
    {"register_count_not_length",
     [] {
       // The length of 160 bytes fits two clients, but the count now claims one, which would need
       // 100.
       return registration({"a", "b"}).put<uint8_t>(32, 1);
     },
     false, "client count does not match"},
    {"register_eleven",
     [] {
       // Count and length agree here, 40 + 11 * 60 = 700 bytes, so it is the limit of 10 that
       // refuses the request.
       return registration({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"});
     },
     false, "more than 10 clients"},
    {"modify_without_records", [] { return batch(MORVA_REQ_MODIFY_ROUTES, 1, 0); }, false,
     "no records"},
    {"modify_count_zero",
     [] {
       // Twelve bytes follow the batch header, so the record part is not empty; the count at
       // offset 40 is never written and stays zero.
       Message m(MORVA_REQ_MODIFY_ROUTES, 60);
       m.put<uint32_t>(20, kClientLink).epid_at(32);
       return m;
     },
     false, "record count is zero"},

    // Fields.
    {"register_name_unterminated", [] { return registration({std::string(33, 'x')}); }, false,
     "client name without terminator"},
    {"register_empty_name", [] { return registration({""}); }, false, "empty client name"},
    {"register_type_out_of_range", [] { return registration({"ospf"}, 22); }, false,
     "client type out of range"},
    {"deregister_unterminated", [] { return deregistration(std::string(33, 'y')); }, false,
     "name without terminator"},
    {"notify_unterminated",
     [] { return notify(MORVA_REQ_NOTIFY).put_name(41, std::string(33, 'z')); }, false,
     "name without terminator"},
    {"stale_time_unterminated", [] { return stale_time().put_name(20, std::string(33, 'q')); },
     false, "name without terminator"},
    {"aged_interval_too_short", [] { return aged_interval(MORVA_AGED_RT_INTERVAL_MIN - 1); }, false,
     "out of range"},

    // The client must be one this sender registered.
    {"client_unknown",
     [] { return batch(MORVA_REQ_ADD_ROUTES, 1, 136).put<uint32_t>(20, 0x40009900); }, false,
     "Unknown routing client 0x40009900"},
    {"client_zero", [] { return delete_all(MORVA_REQ_DELETE_ALL_ROUTES).put<uint32_t>(20, 0); },
     false, "Unknown routing client 0x00000000"},
    {"convergence_client_unknown",
     [] { return convergence(MORVA_REQ_CONVERGED).put<uint32_t>(60, 0x40000001); }, false,
     "Unknown routing client 0x40000001"},
};

// The case name becomes the end of the test's name, so names in the table must be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, RequestCheckTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A TEST_F on a parameterized fixture has no parameter, so GetParam must not be called in it or in
// SetUp.
TEST_F(RequestCheckTest, ClientOfAnotherProcessIsNotTheSenders) {
  Registration* mine = registry_.by_link(kClientLink);
  ASSERT_NE(mine, nullptr);
  // by_link gives access to the registry's own record, so this changes what check_request will
  // find. The message itself still names this process correctly, and its link is known.
  mine->pid = getpid() + 1;  // registered by some other process
  Message m = batch(MORVA_REQ_ADD_ROUTES, 1, 136);
  mts_recv_info info{MTS_OPC_MORVA,
                     {MTS_RIB_NODE, MTS_RIB_SAP},
                     uint32_t(m.size()),
                     {getpid(), getuid(), getgid()}};
  CheckedRequest r = check_request(m.data(), info, registry_);
  EXPECT_FALSE(r.accepted);
  // The link read from the message is reported even though the request is refused.
  EXPECT_EQ(r.client, kClientLink);
}

// A process that got the pid of one that registered and then ended is not that process.
TEST_F(RequestCheckTest, APidHandedToALaterProcessDoesNotInheritItsClients) {
  // Pid and epid are the same in both calls below; the start value alone, 4243 against 4242,
  // decides.
  registry_.by_link(kClientLink)->start = 4242;
  // The two messages take different routes to the client: the batch names it by link, while the
  // aged-route interval carries no link and is judged by whether its sender has any client.
  for (Message m : {test::batch(MORVA_REQ_ADD_ROUTES, 1, 136), test::aged_interval(900)}) {
    EXPECT_FALSE(check_request(m.data(), test::received(m), registry_, 4243).accepted);
    platform_test::clear_log_lines();
    EXPECT_TRUE(check_request(m.data(), test::received(m), registry_, 4242).accepted);
  }
}

TEST_F(RequestCheckTest, AgedRouteIntervalNeedsAClientOfTheSender) {
  // With the fixture's one client gone, an interval that is itself within range must still be
  // refused.
  registry_.remove(registry_.by_link(kClientLink));
  Message m = aged_interval(MORVA_AGED_RT_INTERVAL_MIN);
  CheckedRequest r = check_request(m.data(), test::received(m), registry_);
  EXPECT_FALSE(r.accepted);
  EXPECT_STREQ(r.reason, "sender has no registered client");
  // The sender is who it claims to be and merely has no client, so it keeps its connection.
  EXPECT_FALSE(r.drop_connection);
}

TEST(RequestNames, EveryTypeTheLibrarySendsHasOne) {
  // The type numbers have gaps. A listed type that lacks a name would come back as "unknown", as 5
  // does, which is also the type the table above expects to be refused.
  for (uint16_t minor : {1, 2, 3, 4, 8, 9, 10, 11, 12, 16, 17, 18, 23, 24, 25, 27, 28, 29}) {
    EXPECT_STRNE(request_name(minor), "unknown") << minor;
  }
  EXPECT_STREQ(request_name(5), "unknown");
}

}  // namespace
}  // namespace morva::server
