// The server in a thread of the test process, fed raw requests over the transport: registration
// and deregistration, the full client table, requests counted for the next stage, and bad input
// that must leave the server running and the RIB as it was.

#include "daemon/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/sysmgr.h"
#include "platform/testing/platform_test.h"
#include "platform/transport/frame.h"
#include "server/in_process_server.h"
#include "server/request_builder.h"
#include "server/rib_client.h"
#include "support/vdc_claim.h"

namespace morva::server {
namespace {

using test::eventually;
using test::Message;
using test::RibConnection;

// Drives a live server inside the test process by sending hand-built messages over real
// connections, then compares PIBs, registrations, counters, log lines and handler calls with what
// those messages should have caused. Derived fixtures fill handler_ in their constructors to swap
// in a handler that records or answers. Tables of bad requests, broken streams and stalls feed the
// parameterized tests, which also check that a well-behaved client is still served. The server
// runs in its own thread, so tests settle a request or poll with eventually before they read
// results, and handlers use atomics or a mutex for values polled meanwhile.
class ServerTest : public InProcessServerTest {
 protected:
  // Every refusal logs, however many.
  ServerTest() : InProcessServerTest("/tmp/morva-server-XXXXXX", 1) {}

  // True if a captured log line contains the fragment. Lines from earlier steps are searched too,
  // so a test that must tie a line to one request clears the log first, as
  // IsRefusedAndTheRibIsLeftAlone does.
  bool logged(const std::string& fragment) {
    for (const auto& line : platform_test::log_lines()) {
      if (line.text.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
};

// Two clients in one message show how records map to PIBs: indexes follow the record order from 1,
// and both PIBs carry the epid of the sending process. Giving isis other values than ospf shows
// that each record is applied to its own PIB.
TEST_F(ServerTest, RegistrationCreatesAPibPerClient) {
  RibConnection c;
  ASSERT_TRUE(c.is_open());
  Message m = test::registration({"ospf", "isis"}, 3);
  // The registration header takes 40 bytes and a record 60, so the second record, isis, begins at
  // byte 100. Its type is therefore at byte 156 and its two option words at 136 and 148.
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
  // Bit 31 is 0x80000000 and bit 27 is 0x08000000, which together give 0x88000000. The record of
  // ospf set neither, so its flags stay 0.
  EXPECT_EQ(isis->flags, 0x88000000u);

  auto clients = server_->registrations();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].name, "ospf");
  EXPECT_EQ(clients[0].link, morva_ptr_link(ospf));
  EXPECT_EQ(clients[0].pid, getpid());
  EXPECT_EQ(server_->stats().clients, 2u);
}

// Comparing the pointers shows that the PIB keeps its place in the segment, and the count of 1
// rules out a second PIB under the same name.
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

// The name of a client stays its process's while that process lives; once it has ended, a new
// process takes the client over even while the old connection is still open to the server (here
// a process it started holds the socket on; a busy server may also not have read the end yet).
TEST_F(ServerTest, ANameIsTakenOverOnceItsProcessHasEndedEvenWithItsConnectionOpen) {
  // Two pipes order the three processes: a byte on go lets the holder end, and a byte on keep lets
  // the process it started end. Both children inherit the write ends as well, so closing the
  // parent's ends would not wake them; each needs its byte.
  int go[2], keep[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(keep), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    RibConnection c;
    Message m = test::registration({"gr"});
    // The child leaves through _exit, so neither the connection's destructor nor exit work
    // inherited from the test process runs in it. Codes 1 and 2 tell a failed registration from a
    // failed read.
    if (!c.is_open() || c.send(m) != 0) _exit(1);
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(2);
    // A process of its own keeps the connection's socket open after this one ends.
    if (fork() == 0) {
      (void)read(keep[0], &byte, 1);
      _exit(0);
    }
    _exit(0);
  }
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(eventually([&] { return pib("gr") != nullptr; }));
  // Looked up while the holder is alive and then kept, because the checks before and after the
  // refused registration must compare with the same value.
  const uint64_t holder_epid = ksink_get_epid(holder);
  ASSERT_EQ(morva_pib_sender_epid(pib("gr")), holder_epid);

  RibConnection c;
  send_and_settle(c, test::registration({"gr"}));
  EXPECT_EQ(morva_pib_sender_epid(pib("gr")), holder_epid) << "the holder lives: the name is its";
  EXPECT_TRUE(logged("Duplicate registration of client \"gr\""));

  ASSERT_EQ(write(go[1], "x", 1), 1);
  int status = 0;
  // Besides waiting, this reaps the holder. Until then its pid would still belong to a zombie, and
  // a lookup by pid could still find a process.
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Remembered to show that the takeover changes the sender in place: the address stays the same
  // while the epid becomes that of the test process.
  const morva_pib* before = pib("gr");
  send_and_settle(c, test::registration({"gr"}));
  EXPECT_EQ(pib("gr"), before) << "taken over, not made anew";
  EXPECT_EQ(morva_pib_sender_epid(pib("gr")), ksink_get_epid(getpid()));
  EXPECT_TRUE(logged("Client \"gr\" changed pid from"));
  // Released after the takeover has been checked, so the holder's old connection was open all
  // through it.
  ASSERT_EQ(write(keep[1], "x", 1), 1);
  for (int fd : {go[0], go[1], keep[0], keep[1]}) close(fd);
}

TEST_F(ServerTest, TheThirtyThirdClientIsRefusedAndAFreedIndexIsReused) {
  RibConnection c;
  std::vector<std::string> names;
  for (int i = 0; i < 32; ++i) names.push_back("c" + std::to_string(i));
  // One message carries at most MORVA_REG_MAX_CLIENTS names, so the 32 go out in slices. The min
  // shortens the last slice if the limit does not divide 32: a limit of 10 would give slices of
  // 10, 10, 10 and 2.
  for (size_t at = 0; at < names.size(); at += MORVA_REG_MAX_CLIENTS) {
    const size_t n = std::min<size_t>(MORVA_REG_MAX_CLIENTS, names.size() - at);
    send(c, test::registration({names.begin() + long(at), names.begin() + long(at + n)}));
  }
  send_and_settle(c, test::registration({"late"}));
  EXPECT_EQ(pib_count(), 32u);
  EXPECT_EQ(pib("late"), nullptr);
  EXPECT_TRUE(logged("No room for client \"late\""));
  EXPECT_EQ(server_->stats().clients_refused, 1u);

  // The index is copied before the deregistration because the PIB it is read from goes away. The
  // name refused above is then accepted, so the refusal left nothing behind that would block it.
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
  ASSERT_EQ(server_->registrations().size(), 1u);
  EXPECT_EQ(server_->registrations()[0].name, "eigrp");
}

// The link of the client's PIB sits at an offset that depends on the request: byte 20 in batches,
// delete-all and notify, byte 60 in the convergence message and byte 56 in the stale time. The
// aged interval is sent without setting one.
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
  send_and_settle(c, test::aged_interval(3600));

  const RequestHandler& h = server_->handler();
  // A family can cover several request types. Adding 3 routes and deleting 2 makes 2 requests with
  // 5 records, and convergence plus stale time makes 2 client_state requests. The by_minor
  // counters below split by single type, so the adds alone show 1.
  EXPECT_EQ(h.counts(Family::route_batch).requests, 2u);
  EXPECT_EQ(h.counts(Family::route_batch).records, 5u);
  EXPECT_EQ(h.counts(Family::rnh_batch).records, 4u);
  EXPECT_EQ(h.counts(Family::delete_all).requests, 1u);
  EXPECT_EQ(h.counts(Family::notify).requests, 1u);
  EXPECT_EQ(h.counts(Family::client_state).requests, 2u);
  EXPECT_EQ(h.counts(Family::aged_interval).requests, 1u);
  EXPECT_EQ(h.counts(Family::modify_routes).requests, 0u);
  ServerStats s = server_->stats();
  EXPECT_EQ(s.by_minor[MORVA_REQ_ADD_ROUTES], 1u);
  EXPECT_EQ(s.by_minor[MORVA_REQ_REGISTER], 1u);
  EXPECT_EQ(s.refused, 0u);
}

// A handler that replaces the default: records what the server hands it, answers a route batch
// with a message to the client, and keeps one timer.
class RecordingHandler : public RequestHandler {
 public:
  // Keeps the channel for later replies and makes the timer due 20 ms from now. Looking up the
  // default table at this point shows whether the store was set up before the handler was started,
  // and start_result lets a test make the start fail.
  bool started(store::Store& store, ClientChannel& channel) override {
    ++starts;
    had_default_table = store.find_table(store::kDefaultTableId) != nullptr;
    channel_ = &channel;
    timer_due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    return start_result;
  }
  // The reply is 17 bytes, 16 characters and the terminator, so the receiver can compare it as a C
  // string. Calling the base class keeps the family counts going, which the tests read through
  // counts().
  void route_batch(store::Store& store, const Request& r) override {
    client = r.client != nullptr ? r.client->name : "";
    length = r.length;
    const char reply[] = "route batch seen";
    replied = channel_->send_to_client(r.client->pib, reply, sizeof reply);
    RequestHandler::route_batch(store, r);
  }
  // Each event joins the kind of arrival and the name in one string, so a single vector comparison
  // checks both content and order.
  void client_registered(store::Store&, const Registration& c, Arrival how) override {
    std::lock_guard guard(lock);
    events.push_back(std::string(how == Arrival::fresh ? "fresh " : "again ") + c.name);
  }
  // Looks the client up at the moment of the call. The suffix is added when the store still has
  // it, which is how the test proves that the handler is told before the PIB is removed.
  void client_leaving(store::Store& store, const Registration& c) override {
    std::lock_guard guard(lock);
    events.push_back(std::string("leaving ") + c.name +
                     (store.find_client(c.name) != nullptr ? " (PIB still there)" : ""));
  }
  // Gives the milliseconds until the timer is due, 0 once it is, and -1 after it has run, so that
  // it is not asked for again. The cast drops fractions: 12.7 ms left gives 12 and 0.4 ms gives 0,
  // so the timer may run just under a millisecond early.
  int next_timer_ms() override {
    if (timers_run > 0) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        timer_due_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
  }
  void run_timers(store::Store&) override { ++timers_run; }

  // Returns a copy made under the lock, since the server thread may append while the test
  // compares.
  std::vector<std::string> recorded() {
    std::lock_guard guard(lock);
    return events;
  }

  // Has to be set before the server starts, because started() returns it.
  bool start_result = true;
  std::atomic<int> starts{0};
  bool had_default_table = false;
  std::string client;
  uint32_t length = 0;
  bool replied = false;
  // Atomic because the test thread polls it while the server thread counts it up; next_timer_ms
  // also reads it to know that the timer is spent.
  std::atomic<int> timers_run{0};
  std::mutex lock;
  std::vector<std::string> events;

 private:
  ClientChannel* channel_ = nullptr;
  std::chrono::steady_clock::time_point timer_due_;
};

class HandlerSeamTest : public ServerTest {
 protected:
  // The plain pointer is taken before the move, which leaves owned null; from then on handler_ has
  // the ownership and this pointer merely observes. The work is done in the constructor because
  // the test framework runs that before SetUp.
  HandlerSeamTest() {
    auto owned = std::make_unique<RecordingHandler>();
    handler = owned.get();
    handler_ = std::move(owned);
  }
  RecordingHandler* handler;
};

TEST_F(HandlerSeamTest, StartsOnceTheRibExists) {
  EXPECT_EQ(handler->starts, 1);
  EXPECT_TRUE(handler->had_default_table);
}

TEST_F(HandlerSeamTest, GetsEachRequestWithItsClientAndCanAnswerOnTheClientsConnection) {
  RibConnection c;
  send_and_settle(c, test::registration({"static"}));
  const uint32_t link = server_->registrations()[0].link;
  send_and_settle(
      c, test::batch(MORVA_REQ_ADD_ROUTES, 1, MORVA_ADD_ROUTE_REC_SIZE).put<uint32_t>(20, link));
  EXPECT_EQ(handler->counts(Family::route_batch).requests, 1u);
  EXPECT_EQ(handler->client, "static");
  // The fixed part of a route batch is 48 bytes, and one record follows it.
  EXPECT_EQ(handler->length, 48u + MORVA_ADD_ROUTE_REC_SIZE);
  EXPECT_TRUE(handler->replied);
  EXPECT_EQ(server_->stats().sent_to_clients, 1u);

  // The reply is read from the connection that registered the client, which shows that the PIB
  // handed to send_to_client leads back to that connection.
  mts_recv_info info{};
  char reply[64] = {};
  ASSERT_EQ(c.receive(&info, reply, sizeof reply), 0);
  EXPECT_EQ(info.opcode, MTS_OPC_MORVA);
  EXPECT_STREQ(reply, "route batch seen");
}

TEST_F(HandlerSeamTest, HearsOfRegistrationsAndOfDeregistrationBeforeThePibGoes) {
  RibConnection c;
  send_and_settle(c, test::registration({"ospf"}));
  send_and_settle(c, test::registration({"ospf"}));
  send_and_settle(c, test::deregistration("ospf"));
  EXPECT_EQ(handler->recorded(), (std::vector<std::string>{"fresh ospf", "again ospf",
                                                           "leaving ospf (PIB still there)"}));
}

// No request is sent, so nothing but the delay from next_timer_ms can bring the server to run the
// timer.
TEST_F(HandlerSeamTest, ItsTimerRunsWithoutAnyRequest) {
  EXPECT_TRUE(eventually([&] { return handler->timers_run == 1; }));
}

// Works without the fixture because the start is expected to fail. The test therefore resets the
// platform, claims a VDC and makes a run directory by itself, and removes the directory and the
// semaphore at the end.
TEST(ServerStart, AHandlerThatCannotStartStopsTheStartUpLeavingNothing) {
  platform_test::reset();
  platform_test::set_system_log(false);
  const uint32_t vdc = morva::test::claim_vdc();
  ASSERT_NE(vdc, 0u);
  char dir[] = "/tmp/morva-server-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto handler = std::make_unique<RecordingHandler>();
  // Set before the move, after which the handler belongs to the server and the local pointer is
  // null.
  handler->start_result = false;
  Server server(std::move(handler));
  ServerConfig config;
  config.vdc = vdc;
  config.rundir = dir;
  EXPECT_FALSE(server.start(config));
  EXPECT_EQ(morva::test::gate_value(vdc), 0);  // never opened
  EXPECT_FALSE(std::filesystem::exists(std::string(dir) + "/vdc-" + std::to_string(vdc)));
  std::filesystem::remove_all(dir);
  sem_unlink(morva::test::gate_name(vdc).c_str());
}

// ---- Bad input ----

struct BadCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table capture nothing. The registered client's
  // link, known only at run time, is passed in instead.
  Message (*build)(uint32_t link);
  const char* logged;
  // Whether the server also closes the connection. In the table this goes with messages that claim
  // another process as their sender; the malformed ones cost just the request.
  bool dropped;
  // Makes the test framework print the name of a case instead of the bytes of the struct.
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

class BadRequestTest : public ServerTest, public ::testing::WithParamInterface<BadCase> {};

// Registers one good client, takes a snapshot, sends one bad request and allows a single
// difference: one more refusal. Memory in use is compared as well, because a half-done change
// could leave an allocation behind without altering the number of PIBs.
TEST_P(BadRequestTest, IsRefusedAndTheRibIsLeftAlone) {
  const BadCase& bad = GetParam();
  RibConnection c;
  send_and_settle(c, test::registration({"bgp"}));
  const uint32_t link = morva_ptr_link(pib("bgp"));
  const auto main_before = server_->store().main_stats();
  const auto pib_before = server_->store().pib_stats();
  const ServerStats before = server_->stats();
  // Drops the lines of the registration above, so a match below must come from the bad request.
  platform_test::clear_log_lines();

  // Plain send is used because send_and_settle adds a message of its own, as the received count of
  // 2 after one registration in DropsOnlyThatConnection shows. That would blur the exact
  // differences checked here.
  send(c, bad.build(link));
  ServerStats after = server_->stats();
  EXPECT_EQ(after.refused, before.refused + 1);
  EXPECT_EQ(after.accepted, before.accepted);
  EXPECT_TRUE(logged(bad.logged)) << bad.logged;

  if (bad.dropped) {
    // At this point c is the sole connection, so a count of 0 means that the server closed it.
    EXPECT_TRUE(eventually([&] { return server_->stats().connections == 0; }));
    EXPECT_EQ(server_->stats().dropped_connections, before.dropped_connections + 1);
  } else {
    // The connection is still served.
    send(c, test::aged_interval(900));
    EXPECT_EQ(server_->stats().accepted, before.accepted + 1);
  }
  EXPECT_EQ(pib_count(), 1u);
  EXPECT_EQ(server_->registrations().size(), 1u);
  EXPECT_EQ(server_->store().main_stats().bytes_in_use, main_before.bytes_in_use);
  EXPECT_EQ(server_->store().pib_stats().bytes_in_use, pib_before.bytes_in_use);
  EXPECT_EQ(server_->handler().counts(Family::route_batch).requests, 0u);

  // And the server still registers newcomers.
  RibConnection later;
  // Comes after the memory checks, since a new PIB takes space. It needs a connection of its own
  // because c may have been dropped.
  send_and_settle(later, test::registration({"after"}));
  EXPECT_NE(pib("after"), nullptr);
}

// The expected log text names the check that should refuse the case, so a request refused for
// another reason fails the test. For instance, 30 bytes end inside the 40-byte registration
// header.
const BadCase kBadCases[] = {
    {"truncated", [](uint32_t) { return Message(MORVA_REQ_REGISTER, 30); },
     "30 bytes: shorter than its fixed part", false},
    {"oversized_deregistration",
     [](uint32_t) { return Message(MORVA_REQ_DEREGISTER, 101).epid_at(24).put_name(40, "bgp"); },
     "101 bytes: longer than its request type", false},
    {"unknown_type", [](uint32_t) { return Message(42, 48); }, "Unknown request type 42", false},
    {"count_not_length",
     [](uint32_t link) {
       // Built with 2 records, then the count at byte 40 is changed to 3, so the length still fits
       // two.
       return test::batch(MORVA_REQ_ADD_ROUTES, 2, MORVA_ADD_ROUTE_REC_SIZE)
           .put<uint32_t>(20, link)
           .put<uint32_t>(40, 3);
     },
     "record count does not match the length", false},
    {"client_not_the_senders",
     [](uint32_t link) {
       // The link points eight bytes into the client's PIB instead of at its start, so it matches
       // no registered client.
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
       // The link is the right one and just the pid at byte 4 is off, so the refusal cannot come
       // from the client lookup.
       return test::batch(MORVA_REQ_ADD_ROUTES, 1, MORVA_ADD_ROUTE_REC_SIZE)
           .put<uint32_t>(20, link)
           .put<uint32_t>(4, uint32_t(getpid()) + 1);
     },
     "header does not name the connected process", true},
    {"registration_for_another_endpoint",
     [](uint32_t) {
       // The header's pid stays as built and the epid at byte 24 is off by one, so the
       // registration's own sender field is what gives it away.
       return test::registration({"spoof"}).put<uint64_t>(24, ksink_get_epid(getpid()) + 1);
     },
     "sender_epid does not name the connected process", true},
};

INSTANTIATE_TEST_SUITE_P(Requests, BadRequestTest, ::testing::ValuesIn(kBadCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Streams that are not whole messages of this transport, written on a raw socket.
struct BrokenStream {
  const char* name;
  // Builds the bytes when the test runs; like the builders above, it is a function pointer without
  // captures.
  std::vector<uint8_t> (*bytes)();
  bool close_after;  // hang up after writing (else stay connected and silent)
  friend void PrintTo(const BrokenStream& c, std::ostream* os) { *os << c.name; }
};

// The length is what the header announces and body is the number of zero bytes that follow, and
// the two may differ: frame(100, 10) gives a 24-byte header and 10 of the 100 bytes promised. The
// check is computed last, from the filled-in header, so these streams carry a matching one.
std::vector<uint8_t> frame(uint32_t length, size_t body) {
  platform::transport::Frame f{
      platform::transport::kFrameMagic, MTS_OPC_MORVA, MTS_RIB_NODE, MTS_RIB_SAP, length, 0};
  f.check = platform::transport::frame_check(f);
  std::vector<uint8_t> out(sizeof f + body, 0);
  std::memcpy(out.data(), &f, sizeof f);
  return out;
}

class BrokenStreamTest : public ServerTest, public ::testing::WithParamInterface<BrokenStream> {};

TEST_P(BrokenStreamTest, DropsOnlyThatConnection) {
  // Short, so that the case that stays connected in the middle of a message is given up well
  // within the five seconds eventually waits.
  platform_test::set_mts_message_timeout_ms(50);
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
  // The server must have taken the connection before anything is written. Otherwise the wait for a
  // count of 1 below could succeed before the broken stream was even seen.
  ASSERT_TRUE(eventually([&] { return server_->stats().connections == 2; }));
  const std::vector<uint8_t> bytes = GetParam().bytes();
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  // The descriptor is closed once, here or after the wait. When it stays open, the fall to 1
  // connection can only be the server's doing.
  if (GetParam().close_after) close(fd);
  EXPECT_TRUE(eventually([&] { return server_->stats().connections == 1; }));
  if (!GetParam().close_after) close(fd);
  EXPECT_EQ(server_->stats().dropped_connections, 1u);
  EXPECT_EQ(server_->stats().received, 2u);  // the good connection's two
  send_and_settle(good, test::registration({"ospf"}));
  EXPECT_NE(pib("ospf"), nullptr);
  EXPECT_EQ(pib_count(), 2u);
}

// The text is 31 bytes, more than a 24-byte frame header, so a whole header can be read and
// judged. The last two cases send the same bytes and differ in whether the peer hangs up or goes
// silent.
const BrokenStream kBrokenStreams[] = {
    {"another_protocol",
     [] {
       const std::string text = "GET / HTTP/1.1\r\nHost: morva\r\n\r\n";
       return std::vector<uint8_t>(text.begin(), text.end());
     },
     false},
    {"longer_than_any_request", [] { return frame(MTS_MAX_MESSAGE + 1, 0); }, false},
    {"cut_off_inside_a_message", [] { return frame(100, 10); }, true},
    {"stalled_inside_a_message", [] { return frame(100, 10); }, false},
};

INSTANTIATE_TEST_SUITE_P(Streams, BrokenStreamTest, ::testing::ValuesIn(kBrokenStreams),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Peers that are slow, stalled or never read: each holds only its own connection ----

// A plain socket connected to the server, for writing what the transport would never write.
class RawPeer {
 public:
  // A failure at any step leaves fd_ at -1, which is_open reports; a socket that was made but
  // could not connect is closed again.
  RawPeer() {
    const mts_address rib{MTS_RIB_NODE, MTS_RIB_SAP};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (mts_socket_path(&rib, addr.sun_path, sizeof addr.sun_path) != 0) return;
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) hang_up();
  }
  ~RawPeer() { hang_up(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // A short write counts as failure. MSG_NOSIGNAL turns a write to a connection the server has
  // closed into an error instead of a SIGPIPE that would end the test process.
  bool write(const uint8_t* bytes, size_t n) {
    return send(fd_, bytes, n, MSG_NOSIGNAL) == ssize_t(n);
  }
  // May be called repeatedly: resetting fd_ keeps the destructor from closing a descriptor number
  // that has since been reused.
  void hang_up() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Puts a true header in front of the message, so that cutting the result short is the single thing
// wrong with it.
std::vector<uint8_t> framed(const Message& m) {
  std::vector<uint8_t> out = frame(uint32_t(m.size()), 0);
  out.insert(out.end(), m.data(), m.data() + m.size());
  return out;
}

struct StallCase {
  const char* name;
  size_t written;  // bytes of a framed registration written before the peer stops
  friend void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
};

class StalledPeerTest : public ServerTest, public ::testing::WithParamInterface<StallCase> {};

// The stall outlasts the test, so the second client's answer cannot be the first one's timeout.
TEST_P(StalledPeerTest, AnotherClientIsAnsweredWhileItIsStillStalled) {
  platform_test::set_mts_message_timeout_ms(10 * 60 * 1000);
  RawPeer stalled;
  ASSERT_TRUE(stalled.is_open());
  ASSERT_TRUE(eventually([&] { return server_->stats().connections == 1; }));
  const std::vector<uint8_t> bytes = framed(test::registration({"stalled"}));
  // Guards the table: a case that wrote the whole message would not stall.
  ASSERT_LT(GetParam().written, bytes.size());
  ASSERT_TRUE(stalled.write(bytes.data(), GetParam().written));
  // Waits until the server has begun the partial message, so the second client really arrives
  // during the stall.
  ASSERT_TRUE(eventually([&] { return server_->stats().receiving == 1; }));

  RibConnection other;
  send_and_settle(other, test::registration({"ospf"}));
  EXPECT_NE(pib("ospf"), nullptr);
  // Taken after the second client was answered. Receiving still at 1 shows that the first message
  // was pending all that time and was neither finished nor given up.
  const ServerStats during = server_->stats();
  EXPECT_EQ(during.receiving, 1u);
  EXPECT_EQ(during.connections, 2u);
  EXPECT_EQ(during.stalled_connections, 0u);
  EXPECT_EQ(pib("stalled"), nullptr);

  // The rest, however late, completes the message.
  ASSERT_TRUE(stalled.write(bytes.data() + GetParam().written, bytes.size() - GetParam().written));
  EXPECT_TRUE(eventually([&] { return pib("stalled") != nullptr; }));
  EXPECT_EQ(server_->stats().receiving, 0u);
  EXPECT_EQ(server_->stats().dropped_connections, 0u);
}

// The counterpart with a 100 ms limit: the stalled peer goes, counted both as stalled and as
// dropped, while the good connection stays. The log line names the test's own pid because the raw
// socket belongs to this process.
TEST_P(StalledPeerTest, IsDroppedWithALogLineOnceItsTimeIsUp) {
  platform_test::set_mts_message_timeout_ms(100);
  RibConnection good;
  send_and_settle(good, test::registration({"bgp"}));
  RawPeer stalled;
  ASSERT_TRUE(eventually([&] { return server_->stats().connections == 2; }));
  const std::vector<uint8_t> bytes = framed(test::registration({"stalled"}));
  ASSERT_TRUE(stalled.write(bytes.data(), GetParam().written));
  EXPECT_TRUE(eventually([&] { return server_->stats().connections == 1; }));
  EXPECT_EQ(server_->stats().stalled_connections, 1u);
  EXPECT_EQ(server_->stats().dropped_connections, 1u);
  EXPECT_TRUE(logged("Connection of process " + std::to_string(getpid()) +
                     " dropped: message not completed in time"));
  EXPECT_EQ(pib("stalled"), nullptr);
  send_and_settle(good, test::registration({"ospf"}));
  EXPECT_NE(pib("ospf"), nullptr);
}

// Offsets into a framed registration with a 24-byte frame header, a 40-byte request header and a
// 60-byte record: 10 stops in the first, 36 in the second and 94 in the third.
const StallCase kStalls[] = {
    {"inside_the_frame_header", 10},
    {"inside_the_request_header", 24 + 12},
    {"inside_the_registration_record", 24 + 40 + 30},
};

INSTANTIATE_TEST_SUITE_P(Stalls, StalledPeerTest, ::testing::ValuesIn(kStalls),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ServerTest, ARegistrationWrittenInManySmallPiecesArrivesWhole) {
  RawPeer slow;
  ASSERT_TRUE(slow.is_open());
  const std::vector<uint8_t> bytes = framed(test::registration({"trickle"}));
  // Seven bytes never line up with the 24-byte frame header, so its end falls inside a piece. A
  // 124-byte message takes 18 writes, the last one of 5 bytes.
  for (size_t at = 0; at < bytes.size(); at += 7) {
    ASSERT_TRUE(slow.write(bytes.data() + at, std::min<size_t>(7, bytes.size() - at)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(eventually([&] { return pib("trickle") != nullptr; }));
  EXPECT_EQ(server_->stats().received, 1u);
  EXPECT_EQ(server_->stats().accepted, 1u);
  EXPECT_EQ(server_->stats().dropped_connections, 0u);
}

// Answers every route batch with a large message that carries its sequence number.
class LoudHandler : public RequestHandler {
 public:
  static constexpr size_t kReplyBytes = 900000;

  // The fill byte differs between neighbouring replies, 7 for sequence 0 and 38 for 1, so mixed-up
  // pieces of two replies show. The first four bytes hold the sequence number itself.
  static std::vector<uint8_t> reply(uint32_t seq) {
    std::vector<uint8_t> r(kReplyBytes, uint8_t(seq * 31 + 7));
    std::memcpy(r.data(), &seq, sizeof seq);
    return r;
  }
  bool started(store::Store&, ClientChannel& channel) override {
    channel_ = &channel;
    return true;
  }
  // Each batch uses up a sequence number even if its reply is refused, and raises exactly one of
  // the two counters, so their sum is the number of batches handled.
  void route_batch(store::Store& store, const Request& r) override {
    const std::vector<uint8_t> bytes = reply(next_seq_++);
    (channel_->send_to_client(r.client->pib, bytes.data(), bytes.size()) ? accepted : refused)++;
    RequestHandler::route_batch(store, r);
  }

  std::atomic<uint32_t> accepted{0};
  std::atomic<uint32_t> refused{0};

 private:
  ClientChannel* channel_ = nullptr;
  uint32_t next_seq_ = 0;
};

class SilentClientTest : public ServerTest {
 protected:
  // Keeps a plain pointer for the counters before handing the ownership to handler_.
  SilentClientTest() {
    auto owned = std::make_unique<LoudHandler>();
    handler = owned.get();
    handler_ = std::move(owned);
  }
  LoudHandler* handler;
};

TEST_F(SilentClientTest, AClientThatNeverReadsDoesNotBlockTheServer) {
  RibConnection silent;
  send_and_settle(silent, test::registration({"silent"}));
  const uint32_t link = server_->registrations()[0].link;
  const Message batch =
      test::batch(MORVA_REQ_ADD_ROUTES, 1, MORVA_ADD_ROUTE_REC_SIZE).put<uint32_t>(20, link);
  // Far more replies than the socket and the queue hold; each batch is read by the server.
  constexpr uint32_t kBatches = 16;
  // Sixteen replies of 900000 bytes come to 14.4 million bytes, none of which the client reads
  // during this loop.
  for (uint32_t i = 0; i < kBatches; ++i) send(silent, batch);
  // Counted as read before it is handled: wait for the handler's answer to the last one.
  ASSERT_TRUE(eventually([&] { return handler->accepted + handler->refused == kBatches; }));
  const uint32_t accepted = handler->accepted;
  EXPECT_GT(handler->refused, 0u);
  EXPECT_GT(accepted, 0u);
  EXPECT_EQ(server_->stats().messages_dropped, handler->refused);
  size_t no_buffer_lines = 0;
  for (const auto& line : platform_test::log_lines()) {
    no_buffer_lines += line.text.find("No buffer for client \"silent\"") != std::string::npos;
  }
  EXPECT_EQ(no_buffer_lines, 1u);  // once for the backlog, not once per message

  // Another client is served while the silent one's replies wait.
  RibConnection other;
  send_and_settle(other, test::registration({"ospf"}));
  EXPECT_NE(pib("ospf"), nullptr);

  // What was accepted arrives whole and in order once the client reads; the dropped ones are
  // simply missing.
  std::vector<uint8_t> buffer(LoudHandler::kReplyBytes + 16);
  // Expecting sequences 0 to accepted - 1 without a gap relies on the refusals coming last: while
  // the client reads nothing, a reply after the first refusal must be refused too.
  for (uint32_t seq = 0; seq < accepted; ++seq) {
    mts_recv_info info{};
    ASSERT_EQ(silent.receive(&info, buffer.data(), uint32_t(buffer.size())), 0) << seq;
    ASSERT_EQ(info.length, LoudHandler::kReplyBytes);
    // Cut to the received length for the comparison of whole vectors, then enlarged again for the
    // next receive.
    buffer.resize(info.length);
    EXPECT_TRUE(buffer == LoudHandler::reply(seq)) << seq;
    buffer.resize(LoudHandler::kReplyBytes + 16);
  }
  // With the backlog gone, the next reply goes out again.
  send(silent, batch);
  EXPECT_TRUE(eventually([&] { return handler->accepted == accepted + 1; }));
  mts_recv_info info{};
  ASSERT_EQ(silent.receive(&info, buffer.data(), uint32_t(buffer.size())), 0);
  uint32_t seq = 0;
  std::memcpy(&seq, buffer.data(), sizeof seq);
  // The first 16 batches used sequences 0 to 15, refused ones included, so this reply carries 16.
  EXPECT_EQ(seq, kBatches);
}

// Plain send keeps the trace to the three requests written here. The refused one in the middle
// must have its line too, in its place.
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
  // The slash ends the pid, so that 123 does not match a line whose sender is 1234.
  const std::string sender = "sender=" + std::to_string(getpid()) + "/";
  for (const std::string& line : lines) EXPECT_NE(line.find(sender), std::string::npos) << line;
}

}  // namespace
}  // namespace morva::server
