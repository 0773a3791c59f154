// A bare client of the RIB server for its tests: one transport connection that sends requests
// built by request_builder.h as they are, and a reader of the PIB list in the PIB segment.
#pragma once

#include <morva/layout.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/transport/mts.h"
#include "server/request_builder.h"
#include "support/morvad_suite.h"

namespace morva::server::test {

class RibConnection {
 public:
  RibConnection() {
    const mts_address rib{MTS_RIB_NODE, MTS_RIB_SAP};
    if (mts_open(&rib, &handle_) != 0) handle_ = MTS_NO_HANDLE;
  }
  ~RibConnection() {
    if (handle_ != MTS_NO_HANDLE) mts_close(handle_);
  }
  RibConnection(const RibConnection&) = delete;
  RibConnection& operator=(const RibConnection&) = delete;

  bool is_open() const { return handle_ != MTS_NO_HANDLE; }
  // One message the server sent on this connection; 0, or the errno of mts_recv.
  int receive(mts_recv_info* info, void* buffer, uint32_t capacity) {
    return mts_recv(handle_, info, buffer, capacity) == 0 ? 0 : errno;
  }
  // 0 when the transport accepted the message, else the errno of its refusal.
  int send(const Message& m) {
    const mts_address rib{MTS_RIB_NODE, MTS_RIB_SAP};
    mts_token token{};
    mts_send_desc desc{};
    desc.words[0] = 1;
    errno = 0;
    int result =
        mts_send(handle_, &rib, MTS_OPC_MORVA, m.data(), uint32_t(m.size()), &token, 0, &desc);
    int error = result == 0 ? 0 : errno;
    mts_drop(handle_, &token);
    return error;
  }

 private:
  uint32_t handle_ = MTS_NO_HANDLE;
};

// Waits up to five seconds for `done`.
inline bool eventually(const std::function<bool()>& done) {
  return morva::test::eventually(done, 5);
}

// The PIB of that name in the list that starts at `first`, or null.
inline const morva_pib* find_pib(morva_link first, const std::string& name) {
  for (const morva_pib* pib = morva_pib_from_next_link(first); pib != nullptr;
       pib = morva_pib_from_next_link(pib->next)) {
    if (std::strncmp(pib->name, name.c_str(), MORVA_NAME_LEN) == 0) return pib;
  }
  return nullptr;
}

inline size_t count_pibs(morva_link first) {
  size_t n = 0;
  for (const morva_pib* pib = morva_pib_from_next_link(first); pib != nullptr;
       pib = morva_pib_from_next_link(pib->next)) {
    ++n;
  }
  return n;
}

}  // namespace morva::server::test
