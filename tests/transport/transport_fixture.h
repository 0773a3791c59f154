// A listening RIB-server endpoint and one connected client in a private runtime directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/testing/platform_test.h"
#include "platform/transport/frame.h"
#include "platform/transport/mts.h"
#include "support/runtime_sandbox.h"

namespace morva::test {

constexpr mts_address kRib{MTS_RIB_NODE, MTS_RIB_SAP};

struct Received {
  int rc;
  int error;
  mts_recv_info info;
  std::vector<uint8_t> bytes;
};

inline Received receive_one(uint32_t handle, uint32_t capacity = MTS_MAX_MESSAGE) {
  Received r{};
  r.bytes.resize(capacity);
  errno = 0;
  r.rc = mts_recv(handle, &r.info, r.bytes.data(), capacity);
  r.error = errno;
  r.bytes.resize(r.rc == 0 ? r.info.length : 0);
  return r;
}

// True when the transport has written a log line containing `fragment` since the last clear.
inline bool transport_logged(const std::string& fragment) {
  for (const auto& line : platform_test::log_lines()) {
    if (line.text.find("mts: ") != std::string::npos &&
        line.text.find(fragment) != std::string::npos) {
      return true;
    }
  }
  return false;
}

inline std::vector<uint8_t> pattern_bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + (i >> 8));
  return v;
}

// A frame header announcing `length` bytes of message to the RIB server, checked as the transport
// checks it; another magic makes it a frame of some other protocol.
inline std::vector<uint8_t> frame_of(uint32_t length,
                                     uint32_t magic = platform::transport::kFrameMagic) {
  platform::transport::Frame f{magic, MTS_OPC_MORVA, MTS_RIB_NODE, MTS_RIB_SAP, length, 0};
  f.check = platform::transport::frame_check(f);
  std::vector<uint8_t> v(sizeof f);
  memcpy(v.data(), &f, sizeof f);
  return v;
}

// A whole frame: its header, then body.
inline std::vector<uint8_t> framed(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> v = frame_of(uint32_t(body.size()));
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

// Sends the way the library does: a zero descriptor whose first word is 1, the token dropped
// afterwards whatever the result.  Returns the result; *error gets errno.
inline int send_like_library(uint32_t handle, const void* block, uint32_t length,
                             const mts_gather_entry* gather, uint32_t gather_count, int* error,
                             const mts_address& dest = kRib) {
  mts_token token;
  mts_send_desc desc{};
  desc.words[0] = 1;
  desc.gather = gather;
  desc.gather_count = gather_count;
  errno = 0;
  int rc = mts_send(handle, &dest, MTS_OPC_MORVA, block, length, &token, 0, &desc);
  int saved = errno;
  mts_drop(handle, &token);
  if (error != nullptr) *error = saved;
  return rc;
}

class TransportTest : public ::testing::Test {
 protected:
  explicit TransportTest(uint32_t vdc = 801) : sandbox_(vdc) {}

  void SetUp() override {
    platform_test::reset();
    platform_test::set_system_log(false);
    ASSERT_EQ(mts_listen(&kRib, &listener_), 0) << strerror(errno);
  }

  void TearDown() override {
    for (uint32_t h : {client_, server_side_, listener_}) {
      if (h != MTS_NO_HANDLE) mts_close(h);
    }
    platform_test::reset();
  }

  // Opens a client and accepts its connection on the server side.
  void connect_pair() {
    ASSERT_EQ(mts_open(&kRib, &client_), 0) << strerror(errno);
    ASSERT_EQ(mts_accept(listener_, &server_side_, nullptr), 0) << strerror(errno);
  }

  RuntimeSandbox sandbox_;
  uint32_t listener_ = MTS_NO_HANDLE;
  uint32_t client_ = MTS_NO_HANDLE;
  uint32_t server_side_ = MTS_NO_HANDLE;
};

// A peer that writes the stream by hand through a plain socket, the way a foreign or broken peer
// would; the listener's side of it is server_side_.
class RawPeerTest : public TransportTest {
 protected:
  void TearDown() override {
    if (raw_ >= 0) close(raw_);
    TransportTest::TearDown();
  }

  void connect_raw() {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    ASSERT_EQ(mts_socket_path(&kRib, sun.sun_path, sizeof sun.sun_path), 0);
    raw_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(raw_, 0);
    ASSERT_EQ(connect(raw_, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    ASSERT_EQ(mts_accept(listener_, &server_side_, nullptr), 0);
  }
  void write_raw(const uint8_t* bytes, size_t n) {
    ASSERT_EQ(send(raw_, bytes, n, MSG_NOSIGNAL), ssize_t(n));
  }
  void write_raw(const std::vector<uint8_t>& bytes) { write_raw(bytes.data(), bytes.size()); }
  void close_raw() {
    close(raw_);
    raw_ = -1;
  }

  int raw_ = -1;
};

}  // namespace morva::test
