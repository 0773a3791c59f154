// Requests laid out as the library lays them out, sent by this process, for the server's tests.
#pragma once

#include <morva/layout.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sys/sysmgr.h"
#include "platform/transport/mts.h"

namespace morva::server::test {

inline constexpr uint32_t kClientLink = 0x40001200;

// A request as the library lays it out, for this process.
class Message {
 public:
  // Never empty underneath, so that even a zero-length message has an address to hand over.
  Message(uint16_t minor, size_t length) : bytes_(std::max<size_t>(length, 1), 0), length_(length) {
    morva_msg_hdr hdr{};
    hdr.major = MORVA_REQ_MAJOR;
    hdr.minor = minor;
    hdr.pid = uint32_t(getpid());
    hdr.epid = ksink_get_epid(getpid());
    std::memcpy(bytes_.data(), &hdr, std::min(length, sizeof hdr));
  }
  template <class T>
  Message& put(size_t offset, T value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof value);
    return *this;
  }
  Message& put_name(size_t offset, const std::string& name) {
    std::memcpy(bytes_.data() + offset, name.data(), name.size());
    return *this;
  }
  Message& epid_at(size_t offset) { return put<uint64_t>(offset, ksink_get_epid(getpid())); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return length_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t length_;
};

inline Message batch(uint16_t minor, uint32_t count, uint32_t record) {
  Message m(minor, 48 + size_t(count) * record);
  m.put<uint32_t>(20, kClientLink).epid_at(32).put<uint32_t>(40, count);
  return m;
}

inline Message registration(std::vector<std::string> names, uint32_t client_type = 3) {
  Message m(MORVA_REQ_REGISTER, 40 + 60 * names.size());
  m.epid_at(24).put<uint8_t>(32, uint8_t(names.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    m.put_name(40 + 60 * i, names[i]).put<uint32_t>(40 + 60 * i + 56, client_type);
  }
  return m;
}

inline Message deregistration(const std::string& name) {
  Message m(MORVA_REQ_DEREGISTER, 100);
  m.epid_at(24).put_name(40, name);
  return m;
}

inline Message notify(uint16_t minor) {
  Message m(minor, 80);
  m.put<uint32_t>(20, kClientLink).epid_at(32).put_name(41, "watch");
  return m;
}

inline Message convergence(uint16_t minor) {
  Message m(minor, 72);
  m.put<uint32_t>(20, 0x80000001u).put_name(24, "bgp").put<uint32_t>(60, kClientLink).epid_at(64);
  return m;
}

inline Message stale_time() {
  Message m(MORVA_REQ_STALE_TIME, 80);
  m.put_name(20, "bgp").put<uint32_t>(56, kClientLink).epid_at(64).put<uint32_t>(72, 30);
  return m;
}

inline Message delete_all(uint16_t minor) {
  Message m(minor, 40);
  m.put<uint32_t>(20, kClientLink).epid_at(24).put<uint32_t>(32, 7);
  return m;
}

inline Message aged_interval(int32_t interval) {
  Message m(MORVA_REQ_AGED_RT_INTERVAL, 24);
  m.put<int32_t>(20, interval);
  return m;
}

// What the transport reports for a message this process sent whole on the RIB server's address.
inline mts_recv_info received(const Message& m, uint32_t opcode = MTS_OPC_MORVA) {
  mts_recv_info info{};
  info.opcode = opcode;
  info.dest = {MTS_RIB_NODE, MTS_RIB_SAP};
  info.length = uint32_t(m.size());
  info.peer = {getpid(), getuid(), getgid()};
  return info;
}

}  // namespace morva::server::test
