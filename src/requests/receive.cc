// What the RIB server sends a client (notifications), received on the client's own transport
// handle.  The caller's buffer takes the message; nothing is allocated.
#include <morva/morva.h>
#include <poll.h>

#include <cerrno>

#include "client/client_table.h"
#include "platform/transport/mts.h"

static_assert(MORVA_RECEIVE_MAX == MTS_MAX_MESSAGE, "a client can take whatever the server sends");

extern "C" {

MORVA_API int morva_receive(const morva_pib* client, void* buffer, uint32_t capacity,
                            int timeout_ms, uint32_t* length) {
  if (!morva_api || !client || !buffer || !length) {
    errno = EINVAL;
    return 0;
  }
  const uint32_t handle = morva_client_handle(morva_ptr_link(client));
  const int fd = handle == MTS_NO_HANDLE ? -1 : mts_handle_fd(handle);
  if (fd < 0) {
    errno = EBADF;
    return 0;
  }
  pollfd ready{fd, POLLIN, 0};
  const int n = poll(&ready, 1, timeout_ms < 0 ? -1 : timeout_ms);
  if (n < 0) return 0;  // errno from poll: EINTR for a signal
  if (n == 0) {
    errno = ETIMEDOUT;
    return 0;
  }
  mts_recv_info info{};
  const int got = mts_recv(handle, &info, buffer, capacity);
  if (got != 0) {
    // EMSGSIZE: the message was consumed; the caller learns how long it was.
    if (errno == EMSGSIZE) *length = info.length;
    return 0;
  }
  *length = info.length;
  return 1;
}

}  // extern "C"
