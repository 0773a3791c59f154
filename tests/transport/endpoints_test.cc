// Handles and socket files: opening, listening, closing, and refusals of bad arguments.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <thread>

#include "platform/sys/settings.h"
#include "transport/transport_fixture.h"

namespace morva::test {
namespace {

// Exercises the calls that open, listen on, close and send through transport handles, checking the
// return value, errno and what is left on disk. The tests start from a listener on kRib held in
// listener_, and connect_pair adds client_ and server_side_ where a connection is needed. A test
// that closes one of these handles itself sets the member to MTS_NO_HANDLE, so that it does not
// keep a dead number. File checks go through lstat, which looks at the directory entry itself and
// does not follow a symbolic link.
bool path_exists(const char* path) {
  struct stat st {};
  return lstat(path, &st) == 0;
}

TEST_F(TransportTest, ClosedHandleIsDeadAndItsSlotGetsANewNumber) {
  connect_pair();
  uint32_t old = client_;
  ASSERT_EQ(mts_close(client_), 0);
  client_ = MTS_NO_HANDLE;
  uint8_t byte = 0;
  int error = 0;
  EXPECT_EQ(send_like_library(old, &byte, 1, nullptr, 0, &error), -1);
  EXPECT_EQ(error, EBADF);
  EXPECT_EQ(mts_close(old), -1);
  ASSERT_EQ(mts_open(&kRib, &client_), 0);
  // The new handle must differ from the old number; otherwise a caller still holding the old one
  // would send on someone else's connection.
  EXPECT_NE(client_, old);
  EXPECT_NE(client_, MTS_NO_HANDLE);
  EXPECT_EQ(send_like_library(old, &byte, 1, nullptr, 0, &error), -1);
  EXPECT_EQ(error, EBADF);
}

TEST_F(TransportTest, NoHandleAndUnknownHandlesAreRefused) {
  uint8_t byte = 0;
  for (uint32_t h : {MTS_NO_HANDLE, 0u, 12345u}) {
    int error = 0;
    EXPECT_EQ(send_like_library(h, &byte, 1, nullptr, 0, &error), -1) << h;
    EXPECT_EQ(error, EBADF) << h;
  }
}

TEST_F(TransportTest, OpenWithNobodyListeningIsRefused) {
  mts_address elsewhere{MTS_RIB_NODE, 999};
  uint32_t h = MTS_NO_HANDLE;
  EXPECT_EQ(mts_open(&elsewhere, &h), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  // A failed open must not leave a number behind that looks like a usable handle.
  EXPECT_EQ(h, MTS_NO_HANDLE);
}

TEST_F(TransportTest, SecondListenerOnALiveAddressIsRefused) {
  uint32_t h = MTS_NO_HANDLE;
  EXPECT_EQ(mts_listen(&kRib, &h), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  // The live listener still works.
  connect_pair();
}

TEST_F(TransportTest, ClosingTheListenerRemovesItsSocketAndAStaleOneIsReplaced) {
  // This is the size of sun_path on Linux, so the memcpy below fills that field exactly.
  char path[108];
  ASSERT_EQ(mts_socket_path(&kRib, path, sizeof path), 0);
  ASSERT_TRUE(path_exists(path));
  ASSERT_EQ(mts_close(listener_), 0);
  listener_ = MTS_NO_HANDLE;
  EXPECT_FALSE(path_exists(path));

  // A socket file whose listener died without closing.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  memcpy(sun.sun_path, path, sizeof path);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  // Closing a bound Unix socket does not unlink its file, so the path outlives the descriptor. A
  // plain bind to it would then fail with EADDRINUSE, which mts_listen has to get past.
  close(fd);
  ASSERT_TRUE(path_exists(path));
  ASSERT_EQ(mts_listen(&kRib, &listener_), 0) << strerror(errno);
  connect_pair();
}

TEST_F(TransportTest, ListenNeverRemovesAFileThatIsNotASocket) {
  mts_address other{MTS_RIB_NODE, 300};
  char path[108];
  ASSERT_EQ(mts_socket_path(&other, path, sizeof path), 0);
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before mts_listen meets it.
  std::ofstream(path) << "keep me";
  uint32_t h = MTS_NO_HANDLE;
  EXPECT_EQ(mts_listen(&other, &h), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(path_exists(path));
  EXPECT_TRUE(transport_logged("is not a socket"));
}

TEST_F(TransportTest, OverlongRuntimeDirectoryIsRefused) {
  // The 100-character directory comes on top of the sandbox path and the socket's own name, which
  // together do not fit in the 108 bytes of sun_path.
  std::string deep = sandbox_.base() + "/" + std::string(100, 'd');
  platform::set_runtime_base(deep);
  uint32_t h = MTS_NO_HANDLE;
  EXPECT_EQ(mts_open(&kRib, &h), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(mts_listen(&kRib, &h), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_TRUE(transport_logged("too long"));
  char small[8];
  EXPECT_EQ(mts_socket_path(&kRib, small, sizeof small), -1);
  // On failure the buffer holds an empty string, so a caller that prints it anyway does not read
  // uninitialised bytes.
  EXPECT_EQ(small[0], '\0');
  // The base is set outside this test's own variables and must be put back. The checks above are
  // all EXPECT, so a failing one does not skip this line.
  platform::set_runtime_base(sandbox_.base());
}

TEST_F(TransportTest, NullArgumentsAreRefused) {
  uint32_t h = 0;
  EXPECT_EQ(mts_open(nullptr, &h), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(mts_open(&kRib, nullptr), -1);
  EXPECT_EQ(mts_listen(nullptr, &h), -1);
  EXPECT_EQ(mts_accept(listener_, nullptr, nullptr), -1);
  EXPECT_EQ(mts_recv(listener_, nullptr, nullptr, 0), -1);
  EXPECT_EQ(mts_peer_of(listener_, nullptr), -1);
  EXPECT_EQ(mts_socket_path(nullptr, nullptr, 0), -1);
  EXPECT_EQ(mts_drop(listener_, nullptr), -1);
  mts_peer peer{};
  // Here the pointer is valid, so the refusal concerns the handle: a listener has no peer.
  EXPECT_EQ(mts_peer_of(listener_, &peer), -1);
  EXPECT_EQ(errno, ENOTCONN);
}

// Every malformed send is refused before anything reaches the wire: the next good message is
// the first the server sees.
TEST_F(TransportTest, MalformedSendsAreRefusedAndSendNothing) {
  connect_pair();
  uint8_t body[16] = {1, 2, 3};
  mts_gather_entry two[2] = {{body, 8}, {body + 8, 8}};
  mts_gather_entry null_piece[2] = {{body, 8}, {nullptr, 8}};
  mts_gather_entry many[MTS_MAX_GATHER + 1] = {};
  mts_address wrong{MTS_RIB_NODE, 258};
  mts_token token;
  // The descriptor keeps only a pointer to the pieces, so the arrays above must outlive it.
  // Passing the count separately lets "missing" claim two pieces with no list.
  auto desc_for = [](const mts_gather_entry* g, uint32_t n) {
    mts_send_desc d{};
    d.words[0] = 1;
    d.gather = g;
    d.gather_count = n;
    return d;
  };
  // Clearing errno keeps a value left by an earlier case from passing as this one's. Each refusal
  // must log exactly one line, and the log is emptied afterwards so that the next case counts from
  // zero.
  auto run = [&](const char* name, const mts_address* dest, const void* msg, uint32_t len,
                 mts_token* tok, int flags, mts_send_desc* d, int expected) {
    errno = 0;
    int rc = mts_send(client_, dest, MTS_OPC_MORVA, msg, len, tok, flags, d);
    EXPECT_EQ(rc, -1) << name;
    EXPECT_EQ(errno, expected) << name;
    EXPECT_EQ(platform_test::log_lines().size(), 1u) << name;
    platform_test::clear_log_lines();
  };
  mts_send_desc plain = desc_for(nullptr, 0);
  mts_send_desc gathered = desc_for(two, 2);
  mts_send_desc missing = desc_for(nullptr, 2);
  mts_send_desc nulls = desc_for(null_piece, 2);
  mts_send_desc too_many = desc_for(many, MTS_MAX_GATHER + 1);
  run("no destination", nullptr, body, 16, &token, 0, &plain, EINVAL);
  run("no token", &kRib, body, 16, nullptr, 0, &plain, EINVAL);
  run("unknown flags", &kRib, body, 16, &token, 1, &plain, EINVAL);
  run("block and gather", &kRib, body, 16, &token, 0, &gathered, EINVAL);
  run("gather list missing", &kRib, nullptr, 0, &token, 0, &missing, EINVAL);
  run("gather piece without address", &kRib, nullptr, 0, &token, 0, &nulls, EINVAL);
  run("gather list too long", &kRib, nullptr, 0, &token, 0, &too_many, EINVAL);
  run("block without address", &kRib, nullptr, 16, &token, 0, &plain, EINVAL);
  // The arguments are well formed, but the handle is connected to kRib, hence EISCONN and not
  // EINVAL.
  run("other destination", &wrong, body, 16, &token, 0, &plain, EISCONN);

  ASSERT_EQ(send_like_library(client_, body, 16, nullptr, 0, nullptr), 0);
  Received r = receive_one(server_side_);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.bytes, std::vector<uint8_t>(body, body + 16));
}

TEST_F(TransportTest, ContiguousSendWithoutDescriptorWorks) {
  connect_pair();
  uint8_t body[4] = {4, 3, 2, 1};
  mts_token token;
  ASSERT_EQ(mts_send(client_, &kRib, 7, body, 4, &token, 0, nullptr), 0);
  EXPECT_NE(token.words[0], 0u);
  EXPECT_EQ(token.words[3], 4u);
  // Dropping clears the sender's token but does not recall the message, which the server still
  // receives below.
  EXPECT_EQ(mts_drop(client_, &token), 0);
  EXPECT_EQ(token.words[0], 0u);
  Received r = receive_one(server_side_);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.info.opcode, 7u);
}

}  // namespace
}  // namespace morva::test
