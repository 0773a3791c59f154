// The log's destinations.  Both system logs are written with one datagram per line on a socket
// of our own, so a refusal is seen (glibc's syslog(3) drops lines silently when no daemon
// listens) and the line goes to standard error instead.  The journal is spoken to in its native
// protocol, which needs no library: the client library and static clients stay free of
// libsystemd.
#include "platform/log/syslog_sinks.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace morva::platform {
namespace {

constexpr size_t kDatagramBytes = 2048;

std::atomic<bool> system_output{true};

// The socket path a setting names, the system's default when unset; null when set empty.
const char* socket_path(const char* setting, const char* fallback) {
  const char* value = secure_getenv(setting);
  if (value == nullptr) return fallback;
  return *value != '\0' ? value : nullptr;
}

const char* journal_path() {
  static const char* path = socket_path("MORVA_JOURNAL_SOCKET", "/run/systemd/journal/socket");
  return path;
}
const char* syslog_path() {
  static const char* path = socket_path("MORVA_SYSLOG_SOCKET", "/dev/log");
  return path;
}

int datagram_socket() {
  static const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd;
}

bool send_datagram(const char* path, const char* bytes, size_t length) {
  if (path == nullptr || datagram_socket() < 0) return false;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof to.sun_path) return false;
  std::strcpy(to.sun_path, path);
  for (;;) {
    ssize_t sent = sendto(datagram_socket(), bytes, length, MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent == static_cast<ssize_t>(length)) return true;
    if (sent < 0 && errno == EINTR) continue;
    return false;
  }
}

// Appends to a datagram under construction; false when it would not fit.
struct Datagram {
  char bytes[kDatagramBytes];
  size_t used = 0;
  bool add(const void* data, size_t length) {
    if (length > sizeof bytes - used) return false;
    std::memcpy(bytes + used, data, length);
    used += length;
    return true;
  }
  bool addf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(bytes + used, sizeof bytes - used, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= sizeof bytes - used) return false;
    used += static_cast<size_t>(n);
    return true;
  }
};

// KEY=value lines; the message in the protocol's length-prefixed form, which any text may take.
bool write_journal(int priority, const char* text) {
  Datagram d;
  const uint64_t length = std::strlen(text);
  uint8_t length_le[8];
  for (int i = 0; i < 8; ++i) length_le[i] = static_cast<uint8_t>(length >> (8 * i));
  bool built = d.addf("PRIORITY=%d\nSYSLOG_FACILITY=%d\nSYSLOG_IDENTIFIER=%s\nSYSLOG_PID=%d\n",
                      LOG_PRI(priority), LOG_FAC(priority), program_invocation_short_name,
                      static_cast<int>(getpid())) &&
               d.add("MESSAGE\n", 8) && d.add(length_le, sizeof length_le) && d.add(text, length) &&
               d.add("\n", 1);
  return built && send_datagram(journal_path(), d.bytes, d.used);
}

// The form syslog(3) sends: "<PRI>Mmm dd hh:mm:ss ident[pid]: text".
bool write_syslog(int priority, const char* text) {
  char stamp[32];
  time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) == nullptr || std::strftime(stamp, sizeof stamp, "%b %e %T", &local) == 0) {
    stamp[0] = '\0';
  }
  Datagram d;
  // A line longer than a datagram is cut rather than lost.
  d.addf("<%d>%s %s[%d]: ", priority, stamp, program_invocation_short_name, static_cast<int>(getpid()));
  d.add(text, std::min(std::strlen(text), sizeof d.bytes - d.used));
  return send_datagram(syslog_path(), d.bytes, d.used);
}

void write_standard_error(const char* text) {
  std::fprintf(stderr, "%s\n", text);
}

}  // namespace

log_sink log_emit(int priority, const char* text) {
  const int saved_errno = errno;
  log_sink sink = log_sink::standard_error;
  const bool on_terminal = isatty(STDERR_FILENO) == 1;
  if (!system_output.load(std::memory_order_relaxed)) {
    if (on_terminal) write_standard_error(text);
  } else if (write_journal(priority, text)) {
    sink = log_sink::journal;
  } else if (write_syslog(priority, text)) {
    sink = log_sink::syslog;
  }
  if (sink == log_sink::standard_error || on_terminal) write_standard_error(text);
  errno = saved_errno;
  return sink;
}

void log_set_system_output(bool on) {
  system_output.store(on, std::memory_order_relaxed);
}

}  // namespace morva::platform
