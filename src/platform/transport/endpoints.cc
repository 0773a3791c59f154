// Opening, accepting and closing endpoints: the socket files in the VDC's runtime directory.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sys/file_trust.h"
#include "platform/sys/settings.h"
#include "platform/transport/endpoint_table.h"
#include "platform/transport/mts.h"
#include "platform/transport/transport_hooks.h"
#include "platform/transport/transport_log.h"

namespace morva::platform::transport {
namespace {

constexpr int kListenBacklog = 64;

// Connecting needs write permission on the socket: the group's members may, others are kept out
// by the directory already (it is 02750 for the group, or 0700).
constexpr mode_t kSocketMode = 0660;

int socket_address(const mts_address* address, sockaddr_un* sun) {
  *sun = {};
  sun->sun_family = AF_UNIX;
  return mts_socket_path(address, sun->sun_path, sizeof sun->sun_path);
}

bool read_peer(int fd, mts_peer* peer) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *peer = {cred.pid, cred.uid, cred.gid};
  return true;
}

// Takes a slot for a new endpoint around fd (which it owns from here on, closing it on failure).
// A listener passes the socket file it bound, so that closing it removes that file only.
int publish_endpoint(EndpointKind kind, int fd, const mts_address& address, uint32_t* handle,
                     const char* socket_path = nullptr, const struct stat* socket_file = nullptr) {
  uint32_t h = 0;
  Endpoint* e = endpoint_reserve(&h);
  if (e == nullptr) {
    if (fd >= 0) close(fd);
    log_transport_fault("endpoint table full");
    return refuse(EMFILE);
  }
  {
    std::scoped_lock guard(e->send_lock, e->recv_lock, e->options_lock);
    e->kind = kind;
    e->fd = fd;
    e->address = address;
    e->have_peer = fd >= 0 && kind != EndpointKind::listener && read_peer(fd, &e->peer);
    e->send_broken = false;
    e->recv_broken = false;
    endpoint_clear_streams(e);
    e->socket_dev = socket_file != nullptr ? socket_file->st_dev : 0;
    e->socket_ino = socket_file != nullptr ? socket_file->st_ino : 0;
    e->socket_path[0] = '\0';
    if (socket_path != nullptr) snprintf(e->socket_path, sizeof e->socket_path, "%s", socket_path);
    for (OptionEntry& o : e->options) o = {};
  }
  endpoint_publish(e, h);
  *handle = h;
  return 0;
}

// A socket file nobody accepts on is left over from an endpoint that died; a live one is not ours
// to take.  Anything that is not a socket is never removed.
int clear_stale_socket(const sockaddr_un& sun) {
  struct stat st {};
  if (lstat(sun.sun_path, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISSOCK(st.st_mode)) {
    log_transport_fault("listen refused: %s exists and is not a socket", sun.sun_path);
    return refuse(EEXIST);
  }
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return -1;
  int rc = connect(probe, reinterpret_cast<const sockaddr*>(&sun), sizeof sun);
  int error = errno;
  close(probe);
  if (rc == 0) {
    log_transport_fault("listen refused: %s has a live listener", sun.sun_path);
    return refuse(EADDRINUSE);
  }
  if (error != ECONNREFUSED) return refuse(error);
  if (unlink(sun.sun_path) != 0 && errno != ENOENT) return -1;
  return 0;
}

}  // namespace
}  // namespace morva::platform::transport

using namespace morva::platform::transport;

namespace morva::platform::transport {
namespace {

int socket_path_in(const std::string& dir, const mts_address* address, char* path, size_t size) {
  int n = snprintf(path, size, "%s/mts-%08x-%u", dir.c_str(), address->node, address->sap);
  if (n < 0 || size_t(n) >= size) {
    path[0] = '\0';
    log_transport_fault("socket path under %s is too long", dir.c_str());
    return refuse(ENAMETOOLONG);
  }
  return 0;
}

}  // namespace
}  // namespace morva::platform::transport

extern "C" int mts_socket_path(const mts_address* address, char* path, size_t size) {
  if (address == nullptr || path == nullptr || size == 0) return refuse(EINVAL);
  std::string dir = morva::platform::runtime_dir();
  if (dir.empty()) {
    if (errno == EPERM) {
      log_transport_fault("runtime directory refused: %s", morva::platform::last_refusal());
      return refuse(EPERM);
    }
    const int error = errno == EACCES ? EACCES : ENOENT;
    log_transport_fault("no runtime directory for VDC %u: %s", morva::platform::vdc_number(),
                        strerror(errno));
    return refuse(error);
  }
  return socket_path_in(dir, address, path, size);
}

extern "C" int mts_open(const mts_address* dest, uint32_t* handle) {
  if (dest == nullptr || handle == nullptr) return refuse(EINVAL);
  if (hooks_capture_only()) return publish_endpoint(EndpointKind::client, -1, *dest, handle);
  // Connecting never creates the VDC's directory (only a listener does): a client looks only
  // for what a server made, and leaves nothing behind under a mistyped base.
  {
    const std::string dir = morva::platform::runtime_dir_path();
    char path[sizeof(sockaddr_un::sun_path)];
    if (socket_path_in(dir, dest, path, sizeof path) != 0) return -1;
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return refuse(errno == EACCES ? EACCES : ENOENT);
    if (!S_ISDIR(st.st_mode)) return refuse(ENOENT);
  }
  sockaddr_un sun;
  if (socket_address(dest, &sun) != 0) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof sun);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int error = errno == ENOENT ? ECONNREFUSED : errno;  // no socket file: nobody listens
    close(fd);
    return refuse(error);
  }
  // Requests carry routes and names: they go only to a server of the RIB server's own user.
  mts_peer server{};
  if (!read_peer(fd, &server) || !morva::platform::owner_trusted(server.uid)) {
    char what[96];
    snprintf(what, sizeof what, "served by uid %u, not by the RIB server's user (uid %u)",
             unsigned(server.uid), unsigned(morva::platform::server_uid()));
    morva::platform::note_refusal(sun.sun_path, what);
    log_transport_fault("connection refused: %s", morva::platform::last_refusal());
    close(fd);
    return refuse(EPERM);
  }
  return publish_endpoint(EndpointKind::client, fd, *dest, handle);
}

extern "C" int mts_listen(const mts_address* local, uint32_t* handle) {
  if (local == nullptr || handle == nullptr) return refuse(EINVAL);
  sockaddr_un sun;
  if (socket_address(local, &sun) != 0) return -1;
  if (clear_stale_socket(sun) != 0) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st {};
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof sun) != 0 ||
      chmod(sun.sun_path, kSocketMode) != 0 || listen(fd, kListenBacklog) != 0 ||
      stat(sun.sun_path, &st) != 0) {
    int error = errno;
    log_transport_fault("cannot listen at %s: %s", sun.sun_path, strerror(error));
    close(fd);
    return refuse(error);
  }
  if (publish_endpoint(EndpointKind::listener, fd, *local, handle, sun.sun_path, &st) != 0) {
    int error = errno;
    unlink(sun.sun_path);
    return refuse(error);
  }
  return 0;
}

extern "C" int mts_accept(uint32_t listen_handle, uint32_t* handle, mts_peer* peer) {
  if (handle == nullptr) return refuse(EINVAL);
  Endpoint* e = endpoint_find(listen_handle);
  if (e == nullptr) return refuse(EBADF);
  std::unique_lock guard(e->recv_lock);
  if (e->handle.load() != listen_handle) return refuse(EBADF);
  if (e->kind != EndpointKind::listener) return refuse(EINVAL);
  mts_address local = e->address;
  int fd;
  do {
    fd = accept4(e->fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR && e->handle.load() == listen_handle);
  if (e->handle.load() != listen_handle) {  // closed while we waited
    if (fd >= 0) close(fd);
    return refuse(EBADF);
  }
  guard.unlock();
  if (fd < 0) return -1;
  uint32_t h = 0;
  if (publish_endpoint(EndpointKind::accepted, fd, local, &h) != 0) return -1;
  if (peer != nullptr) mts_peer_of(h, peer);
  *handle = h;
  return 0;
}

extern "C" int mts_close(uint32_t handle) {
  Endpoint* e = endpoint_find(handle);
  if (e == nullptr) return refuse(EBADF);
  {
    std::lock_guard guard(e->send_lock);
    if (e->handle.load() != handle) return refuse(EBADF);
    e->handle.store(0, std::memory_order_release);
    // Wakes a reader or acceptor blocked on the socket; it then sees the handle gone.
    if (e->fd >= 0) shutdown(e->fd, SHUT_RDWR);
  }
  std::scoped_lock guard(e->recv_lock, e->send_lock);
  if (e->fd >= 0) close(e->fd);
  e->fd = -1;
  endpoint_clear_streams(e);
  if (e->kind == EndpointKind::listener && e->socket_path[0] != '\0') {
    struct stat st {};
    if (stat(e->socket_path, &st) == 0 && st.st_dev == e->socket_dev &&
        st.st_ino == e->socket_ino) {
      unlink(e->socket_path);
    }
  }
  e->socket_path[0] = '\0';
  endpoint_release(e);
  return 0;
}

extern "C" int mts_peer_of(uint32_t handle, mts_peer* peer) {
  if (peer == nullptr) return refuse(EINVAL);
  Endpoint* e = endpoint_find(handle);
  if (e == nullptr) return refuse(EBADF);
  std::lock_guard guard(e->send_lock);
  if (e->handle.load() != handle) return refuse(EBADF);
  if (!e->have_peer) return refuse(ENOTCONN);
  *peer = e->peer;
  return 0;
}

extern "C" int mts_handle_fd(uint32_t handle) {
  Endpoint* e = endpoint_find(handle);
  if (e == nullptr) return refuse(EBADF);
  std::lock_guard guard(e->send_lock);
  if (e->handle.load() != handle || e->fd < 0) return refuse(EBADF);
  return e->fd;
}
