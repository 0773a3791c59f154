// How long a change of the RIB takes to reach a client that watches it: one route added (then
// removed) at a time by one client, the server's notification received by another through
// morva_receive, 10,000 changes, the lag of each from just before the send to just after the
// receive, as p50, p99 and max.  With --log FILE the send time of every change is written there
// ("PREFIX SECONDS"), so that `morva -j monitor -t` run beside it can be timed against it too.
//
//   bench_monitor_lag [--changes N] [--log FILE]      (needs a running morvad: MORVA_VDC and
//                                                      MORVA_RUNDIR say where)
#include <arpa/inet.h>
#include <morva/morva.h>
#include <morva/records.h>
#include <morva/transport.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

morva_pib* register_client(const char* name, uint32_t* handle) {
  mts_address server{MTS_RIB_NODE, MTS_RIB_SAP};
  if (mts_open(&server, handle) != 0) return nullptr;
  morva_reg_info info{};
  info.name = name;
  info.mts_handle = *handle;
  return morva_register(&info);
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  int changes = 10000;
  const char* log_path = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--changes") == 0) changes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--log") == 0) log_path = argv[i + 1];
  }
  if (!morva_api_init()) {
    std::fprintf(stderr, "bench_monitor_lag: no RIB server (set MORVA_VDC and MORVA_RUNDIR)\n");
    return 2;
  }
  uint32_t sender_handle = MTS_NO_HANDLE, watcher_handle = MTS_NO_HANDLE;
  morva_pib* sender = register_client("lag-sender", &sender_handle);
  morva_pib* watcher = register_client("lag-watcher", &watcher_handle);
  if (!sender || !watcher) {
    std::fprintf(stderr, "bench_monitor_lag: registration failed\n");
    return 2;
  }
  morva_api_process_notify_request(watcher, 0, nullptr, MORVA_NOTIFY_BEST, 0);
  std::FILE* log = log_path ? std::fopen(log_path, "w") : nullptr;
  std::vector<uint8_t> buffer(MORVA_RECEIVE_MAX);
  std::vector<double> lags;
  lags.reserve(size_t(changes));
  const uint32_t table = 0x80000001u;
  for (int i = 0; i < changes; ++i) {
    uint8_t prefix[16] = {0x20, 0x01, 0x0d, 0xb8, uint8_t(i >> 8), uint8_t(i)};
    uint8_t gateway[16] = {0xfe, 0x80};
    gateway[15] = 1;
    morva_route_add_rec add;
    morva_route_add_direct(&add, table, prefix, 48, gateway, 2, 1, 0);
    add.path_flags = MORVA_NH_FLAG_DIRECT;
    if (log) {
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, prefix, text, sizeof text);  // as the monitor prints it
      std::fprintf(log, "%s/48 %.6f\n", text, wall_seconds());
    }
    const auto sent = Clock::now();
    morva_add_route_buf(sender, &add, 1, 0);
    uint32_t length = 0;
    if (!morva_receive(watcher, buffer.data(), uint32_t(buffer.size()), 5000, &length)) {
      std::fprintf(stderr, "bench_monitor_lag: change %d not notified\n", i);
      return 2;
    }
    lags.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    morva_notify_ack ack;
    std::memcpy(&ack, buffer.data(), sizeof ack);
    morva_send_notify_ack(&ack, 1);
  }
  if (log) std::fclose(log);
  std::sort(lags.begin(), lags.end());
  auto at = [&](double q) { return lags[std::min(lags.size() - 1, size_t(q * double(lags.size())))]; };
  std::printf("%d changes: lag from send to receive p50 %.1f us, p99 %.1f us, max %.1f us\n",
              changes, at(0.50), at(0.99), lags.back());
  morva_deregister("lag-sender");
  morva_deregister("lag-watcher");
  morva_api_close();
  return 0;
}
