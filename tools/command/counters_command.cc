// show counters: what the server has counted, read from shared memory like any record.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/json_out.h"
#include "cli/route_view.h"
#include "command/commands.h"

namespace morva::tool {
namespace {

using cli::Json;

// Indexed like requests[], so the order here must follow the library's family numbers. A family
// added without a name would leave a null pointer in the last slot.
const char* const kFamilyNames[MORVA_COUNT_FAMILIES] = {
    "route_batch", "rnh_batch", "delete_all", "modify", "notify", "notify_ack", "client_state",
    "aged_interval"};
const char* const kSegmentNames[MORVA_SEGMENTS] = {"main", "notify", "pib"};

struct ClientCounters {
  std::string name;
  morva_client_counters c;
};

// Holds copies only, so it stays usable after the lock is released and the library stopped.
// have_server tells counts that are really zero from a server record that was not there.
struct Snapshot {
  bool have_server = false;
  morva_server_counters server{};
  std::vector<ClientCounters> clients;
};

// One hold of the reader lock: the server's record and every client's, copied out.
Snapshot read_counters(const std::string& only) {
  Snapshot s;
  morva_acquire_rdlock();
  // Either the root or its counters link may be missing; the server part then stays zeroed with
  // have_server false, and the clients are still walked.
  const auto* root = static_cast<const morva_pib_root*>(morva_link_ptr(morva_api));
  if (root && root->counters) {
    std::memcpy(&s.server, morva_link_ptr(root->counters), sizeof s.server);
    s.have_server = true;
  }
  // The callback goes in as a plain function, which a lambda with captures cannot become, so the
  // snapshot and the name filter travel through the void pointer.
  std::pair<Snapshot*, const std::string*> walk{&s, &only};
  morva_get_each_pib(
      [](morva_pib* pib, void* arg) {
        auto* out = static_cast<std::pair<Snapshot*, const std::string*>*>(arg);
        std::string name = cli::name_text(pib->name);
        // An empty filter takes every client; otherwise only an exact name match is copied.
        if (out->second->empty() || *out->second == name)
          out->first->clients.push_back({name, pib->counters});
        return 0;
      },
      &walk);
  morva_release_rdlock();
  return s;
}

// Divides in double to keep the fraction: 2,500,000 ns becomes 2.5 ms.
double ms(uint64_t ns) {
  return double(ns) / 1e6;
}

Json server_json(const morva_server_counters& c) {
  Json segments = Json::object();
  for (int i = 0; i < MORVA_SEGMENTS; ++i) {
    const morva_segment_counters& g = c.segments[i];
    // Free space is measured against the capacity, not against what is mapped: capacity 1000,
    // mapped 400 and in use 300 give 700. The comparison keeps the unsigned subtraction from
    // wrapping to a huge number if in_use exceeds capacity.
    segments[kSegmentNames[i]] = {{"mapped", g.mapped},
                                  {"capacity", g.capacity},
                                  {"in_use", g.in_use},
                                  {"free", g.capacity > g.in_use ? g.capacity - g.in_use : 0}};
  }
  return Json{{"requests_received", c.received},
              {"requests_accepted", c.accepted},
              {"requests_refused", c.refused},
              {"records_refused", c.records_refused},
              {"connections_dropped", c.dropped_connections},
              {"messages_dropped", c.messages_dropped},
              {"clients", c.clients},
              {"connections", c.connections},
              {"write_lock_holds", c.write_holds},
              {"write_lock_waits", c.write_waits},
              {"write_lock_wait_max_ms", ms(c.write_wait_ns_max)},
              {"write_lock_hold_max_ms", ms(c.write_hold_ns_max)},
              {"segments", segments}};
}

// Lists all refusal reasons, zeros included, so that each client has the same keys; the text form
// prints only the nonzero ones.
Json client_json(const ClientCounters& cc) {
  const morva_client_counters& c = cc.c;
  Json requests = Json::object();
  for (int i = 0; i < MORVA_COUNT_FAMILIES; ++i) requests[kFamilyNames[i]] = c.requests[i];
  Json reasons = Json::object();
  for (uint32_t i = 0; i < MORVA_REFUSED_REASONS; ++i)
    reasons[morva_refused_reason_name(i)] = c.refused_by[i];
  Json o{{"name", cc.name},        {"routes", c.routes},   {"rnh_entries", c.rnh_entries},
         {"requests", requests},   {"records", c.records}, {"refused", c.refused},
         {"refused_by", reasons}};
  // Index 0 is a reason too, so with nothing refused a last_refused of 0 would read as a real one;
  // the key is left out instead.
  if (c.refused) o["last_refused"] = morva_refused_reason_name(c.last_refused);
  return o;
}

void print_server_text(const morva_server_counters& c) {
  std::printf("server\n");
  std::printf("  requests received %llu accepted %llu refused %llu; records refused %llu\n",
              (unsigned long long)c.received, (unsigned long long)c.accepted,
              (unsigned long long)c.refused, (unsigned long long)c.records_refused);
  std::printf("  clients %u connections %u; connections dropped %llu, messages to clients "
              "dropped %llu\n",
              c.clients, c.connections, (unsigned long long)c.dropped_connections,
              (unsigned long long)c.messages_dropped);
  std::printf("  write lock holds %llu waits %llu; longest wait %.3f ms, longest hold %.3f ms\n",
              (unsigned long long)c.write_holds, (unsigned long long)c.write_waits,
              ms(c.write_wait_ns_max), ms(c.write_hold_ns_max));
  for (int i = 0; i < MORVA_SEGMENTS; ++i) {
    const morva_segment_counters& g = c.segments[i];
    std::printf("  segment %-6s mapped %llu of %llu bytes, in use %llu, free %llu\n",
                kSegmentNames[i], (unsigned long long)g.mapped, (unsigned long long)g.capacity,
                (unsigned long long)g.in_use,
                (unsigned long long)(g.capacity > g.in_use ? g.capacity - g.in_use : 0));
  }
}

void print_client_text(const ClientCounters& cc) {
  const morva_client_counters& c = cc.c;
  std::printf("client %s\n", cc.name.c_str());
  std::printf("  routes %u rnh entries %u\n", c.routes, c.rnh_entries);
  std::printf("  requests");
  for (int i = 0; i < MORVA_COUNT_FAMILIES; ++i)
    std::printf(" %s %llu", kFamilyNames[i], (unsigned long long)c.requests[i]);
  std::printf("\n  records %llu refused %llu", (unsigned long long)c.records,
              (unsigned long long)c.refused);
  // The reasons continue the records line, as in "records 1000 refused 3; bad record 3", so the
  // newline comes only after the loop.
  for (uint32_t i = 0; i < MORVA_REFUSED_REASONS; ++i) {
    if (c.refused_by[i])
      std::printf("; %s %llu", morva_refused_reason_name(i), (unsigned long long)c.refused_by[i]);
  }
  std::printf("\n");
}

}  // namespace

// Copies everything, stops the library and only then prints, so slow output does not hold the
// reader lock. A named client that is not there gives kExitNotFound, with an empty array on stdout
// in JSON mode so that the output still parses. Without a name, finding no clients is a normal
// result.
int show_counters(const GlobalOptions& global, const std::string& client) {
  if (!start_library()) return kExitError;
  const Snapshot s = read_counters(client);
  stop_library(MTS_NO_HANDLE);
  if (!client.empty() && s.clients.empty()) {
    std::fprintf(stderr, "morva: no client \"%s\"\n", client.c_str());
    if (global.json) cli::print_json(Json::array(), global.pretty);
    return kExitNotFound;
  }
  if (global.json) {
    Json clients = Json::array();
    for (const ClientCounters& c : s.clients) clients.push_back(client_json(c));
    Json o = Json::object();
    // A question about one client leaves the server's part out, in JSON and in text alike.
    if (s.have_server && client.empty()) o["server"] = server_json(s.server);
    o["clients"] = clients;
    cli::print_json(Json::array({o}), global.pretty);
    return kExitOk;
  }
  if (s.have_server && client.empty()) print_server_text(s.server);
  for (const ClientCounters& c : s.clients) print_client_text(c);
  return kExitOk;
}

}  // namespace morva::tool
