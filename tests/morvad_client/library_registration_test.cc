// The library's registration against a real morvad child process: one server for the whole
// program, in a private VDC and runtime directory, started before the first test and stopped
// with SIGTERM after the last.  Each test uses client names of its own.
#include <gtest/gtest.h>
#include <morva/morva.h>
#include <morva/records.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client_table.h"
#include "platform/sys/sysmgr.h"
#include "platform/transport/mts.h"
#include "support/morvad_suite.h"

namespace morva::test {
namespace {

constexpr uint32_t kDefaultTable = 0x80000001u;

morva_reg_info info(const char* name, uint32_t handle) {
  morva_reg_info r{};
  r.name = name;
  r.mts_handle = handle;
  r.client_type = 4;
  return r;
}

class LibraryAgainstMorvad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(suite_.prepare("/tmp/morva-lib-XXXXXX"));
    base_ = suite_.base();
    ASSERT_NO_FATAL_FAILURE(suite_.start({"--trace", base_ + "/trace"}));
  }

  static void TearDownTestSuite() { suite_.finish(); }

  void TearDown() override {
    for (uint32_t h : handles_) mts_close(h);
  }

  uint32_t handle() {
    const uint32_t h = open_rib_handle();
    EXPECT_NE(h, MTS_NO_HANDLE) << strerror(errno);
    handles_.push_back(h);
    return h;
  }

  static std::vector<std::string> trace_lines_with(const std::string& text) {
    std::vector<std::string> out;
    std::ifstream in(base_ + "/trace");
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  static bool trace_has(const std::string& text) { return !trace_lines_with(text).empty(); }

  std::vector<uint32_t> handles_;
  static inline std::string base_;
  static inline MorvadSuite suite_;
};

TEST_F(LibraryAgainstMorvad, RegistersSendsAndDeregisters) {
  const uint32_t h1 = handle(), h2 = handle();
  const morva_reg_info infos[2] = {info("lib-ospf", h1), info("lib-bgp", h2)};
  morva_pib* out[2] = {};
  ASSERT_EQ(morva_register_vector(2, infos, out), 1);
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(out[i], nullptr);
    EXPECT_STREQ(out[i]->name, infos[i].name);
    EXPECT_EQ(morva_pib_sender_epid(out[i]), uint64_t{ksink_get_epid(getpid())});
    EXPECT_EQ(out[i]->client_type, 4u);
    EXPECT_GE(out[i]->client_index, 1);
    EXPECT_LE(out[i]->client_index, 32);
    EXPECT_EQ(morva_get_pib(infos[i].name), out[i]);
    EXPECT_EQ(morva_client_handle(morva_ptr_link(out[i])), infos[i].mts_handle);
    EXPECT_EQ(mts_options_get(infos[i].mts_handle, MTS_OPC_MORVA) & 0x10u, 0x10u);
  }
  EXPECT_NE(out[0]->client_index, out[1]->client_index);

  // A batch of 20000 routes reaches the server as three messages of the registered client.
  std::vector<morva_route_add_rec> recs(20000);
  for (size_t i = 0; i < recs.size(); ++i) {
    uint8_t prefix[16] = {0x20, 0x01, 0x0d, 0xb8, uint8_t(i >> 8), uint8_t(i)};
    uint8_t gateway[16] = {0xfe, 0x80};
    gateway[15] = 1;
    morva_route_add_direct(&recs[i], kDefaultTable, prefix, 48, gateway, 3, 110, 20);
  }
  ASSERT_EQ(morva_add_route_buf(out[0], recs.data(), uint32_t(recs.size()), 0), 1);
  // Sent last on the same connection, so its trace line shows that the batch is all in.
  ASSERT_EQ(morva_clt_set_converged_all(out[0]), 1);
  ASSERT_TRUE(eventually([&] { return trace_has("table=0x00000000"); }));
  char client[32], tag[32];
  snprintf(client, sizeof client, "client=0x%08x", morva_ptr_link(out[0]));
  snprintf(tag, sizeof tag, "buf_addr=0x%08x", uint32_t(reinterpret_cast<uintptr_t>(recs.data())));
  const auto batches = trace_lines_with("minor=3(add-routes)");
  ASSERT_EQ(batches.size(), 3u);
  const char* counts[3] = {"count=7153 ", "count=7153 ", "count=5694 "};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(batches[i].find(counts[i]), std::string::npos) << batches[i];
    EXPECT_NE(batches[i].find(client), std::string::npos) << batches[i];
    EXPECT_NE(batches[i].find(tag), std::string::npos) << batches[i];
    EXPECT_NE(batches[i].find(" accepted"), std::string::npos) << batches[i];
  }

  ASSERT_EQ(morva_deregister("lib-ospf"), 1);
  EXPECT_EQ(morva_client_handle(morva_ptr_link(out[0])), MORVA_NO_HANDLE);
  EXPECT_EQ(mts_options_get(h1, MTS_OPC_MORVA) & 0x10u, 0u);
  EXPECT_TRUE(eventually([] { return morva_get_pib("lib-ospf") == nullptr; }))
      << "the server kept the deregistered client";
  EXPECT_EQ(morva_get_pib("lib-bgp"), out[1]);
  EXPECT_EQ(morva_deregister("lib-bgp"), 1);
}

// A client left behind by a process that has gone: its PIB carries that process's endpoint id,
// so this process's registration waits until the server has handed the record over.
TEST_F(LibraryAgainstMorvad, WaitsUntilAGoneProcesssPibIsHandedOver) {
  const pid_t child = fork();
  if (child == 0) {
    const uint32_t h = open_rib_handle();
    const morva_reg_info r = info("lib-stale", h);
    _exit(h != MTS_NO_HANDLE && morva_register(&r) != nullptr ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  ASSERT_EQ(wait_exit(child), 0) << "the child could not register";
  morva_pib* stale = morva_get_pib("lib-stale");
  ASSERT_NE(stale, nullptr);
  EXPECT_EQ(morva_pib_sender_epid(stale), uint64_t{ksink_get_epid(child)});
  // The child has ended, so the server hands its client to this process, whether or not it has
  // read the end of the child's connection yet.
  const morva_reg_info r = info("lib-stale", handle());
  morva_pib* pib = morva_register(&r);
  EXPECT_EQ(pib, stale) << "the record is taken over, not replaced";
  ASSERT_NE(pib, nullptr);
  EXPECT_EQ(morva_pib_sender_epid(pib), uint64_t{ksink_get_epid(getpid())});
  EXPECT_EQ(morva_deregister("lib-stale"), 1);
}

// A process in a PID namespace of its own (a container) knows itself by another pid than the
// server sees; its requests carry its own, and it is served as itself.
TEST_F(LibraryAgainstMorvad, AProcessInItsOwnPidNamespaceRegistersAndDeregisters) {
  const pid_t outer = fork();
  if (outer == 0) {
    if (unshare(CLONE_NEWPID) != 0) _exit(77);
    const pid_t inner = fork();
    if (inner == 0) {
      alarm(8);  // the registration's own budget is longer than a test may take
      if (getpid() != 1) _exit(2);
      const uint32_t h = open_rib_handle();
      const morva_reg_info r = info("lib-contained", h);
      morva_pib* pib = h != MTS_NO_HANDLE ? morva_register(&r) : nullptr;
      if (pib == nullptr) _exit(3);
      morva_acquire_rdlock();
      const bool own_epid = morva_pib_sender_epid(pib) == uint64_t{ksink_get_epid(1)};
      morva_release_rdlock();
      if (!own_epid) _exit(4);
      _exit(morva_deregister("lib-contained") == 1 ? 0 : 5);
    }
    _exit(inner > 0 ? wait_exit(inner) : 6);
  }
  ASSERT_GT(outer, 0);
  const int status = wait_exit(outer);
  if (status == 77) GTEST_SKIP() << "unshare(CLONE_NEWPID) refused: needs CAP_SYS_ADMIN";
  EXPECT_EQ(status, 0) << "1 no fork, 2 not pid 1, 3 not registered, 4 another endpoint id, "
                          "5 not deregistered, 142 (SIGALRM) waited for a registration";
  EXPECT_TRUE(eventually([] { return morva_get_pib("lib-contained") == nullptr; }))
      << "the server kept the deregistered client";
}

TEST_F(LibraryAgainstMorvad, ThreadsRegisterAtOnce) {
  constexpr int kThreads = 4;
  std::vector<uint32_t> hs;
  for (int i = 0; i < kThreads; ++i) hs.push_back(handle());
  std::vector<std::string> names;
  for (int i = 0; i < kThreads; ++i) names.push_back("lib-thread-" + std::to_string(i));
  std::vector<morva_pib*> got(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const morva_reg_info r = info(names[size_t(i)].c_str(), hs[size_t(i)]);
      got[size_t(i)] = morva_register(&r);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(got[size_t(i)], nullptr) << names[size_t(i)];
    EXPECT_EQ(morva_client_handle(morva_ptr_link(got[size_t(i)])), hs[size_t(i)]);
    EXPECT_EQ(morva_deregister(names[size_t(i)].c_str()), 1);
  }
}

// A local process that connects, sends part of a message and stops holds only its own connection:
// a registration sent after it is answered while that connection is still open and stalled.
TEST_F(LibraryAgainstMorvad, ARegistrationIsAnsweredWhileAnotherSenderStallsMidMessage) {
  const uint32_t h = handle();  // served after the stalled one in each of the server's rounds
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const mts_address rib{MTS_RIB_NODE, MTS_RIB_SAP};
  ASSERT_EQ(mts_socket_path(&rib, addr.sun_path, sizeof addr.sun_path), 0);
  const int stalled = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A frame header that announces 100 bytes, and 10 of them.
  const uint32_t header[6] = {0x4D545331u, MTS_OPC_MORVA, MTS_RIB_NODE,
                              MTS_RIB_SAP, 100,           ~(0x4D545331u ^ MTS_OPC_MORVA ^ 100u)};
  uint8_t bytes[sizeof header + 10] = {};
  memcpy(bytes, header, sizeof header);
  ASSERT_EQ(send(stalled, bytes, sizeof bytes, MSG_NOSIGNAL), ssize_t(sizeof bytes));
  // Not a measurement: only lets the server begin the stalled message before the registration.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const morva_reg_info r = info("lib-beside-stall", h);
  morva_pib* pib = morva_register(&r);
  ASSERT_NE(pib, nullptr);
  // Still connected: the server has neither waited the stalled message out nor dropped it.
  pollfd pfd{stalled, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 0), 0) << "the stalled connection was closed (revents " << pfd.revents
                                 << ")";
  close(stalled);
  EXPECT_EQ(morva_deregister("lib-beside-stall"), 1);
}

// The server registers the client, but this process's table has no room: the library hands
// the client back by name, on no handle, since no slot holds it.
TEST_F(LibraryAgainstMorvad, FullHandleTableGivesTheClientUp) {
  morva_client_slot saved[MORVA_CLIENT_SLOTS];
  memcpy(saved, morva_lib_priv.clients, sizeof saved);
  for (uint32_t i = 0; i < MORVA_CLIENT_SLOTS; ++i) {
    morva_lib_priv.clients[i] = {0x7F000000u + 8 * i, 1000 + i};
  }
  const uint32_t h = handle();
  const morva_reg_info r = info("lib-no-room", h);
  EXPECT_EQ(morva_register(&r), nullptr);
  EXPECT_NE(morva_get_pib("lib-no-room"), nullptr) << "the server did create the client";
  EXPECT_EQ(mts_options_get(h, MTS_OPC_MORVA) & 0x10u, 0x10u);
  memcpy(morva_lib_priv.clients, saved, sizeof saved);
}

}  // namespace
}  // namespace morva::test
