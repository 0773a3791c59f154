// morva demo: the whole system once, end to end, through the library only.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "cli/internet_table.h"
#include "cli/prefix_text.h"
#include "cli/route_format.h"
#include "cli/route_view.h"
#include "command/commands.h"
#include "command/server_process.h"

namespace morva::tool {

namespace {

using Clock = std::chrono::steady_clock;
using cli::Address;
using cli::format_address;
using cli::format_prefix;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void heading(const char* text) {
  std::printf("\n== %s\n", text);
}

// The defaults record how far registration got: the teardown in demo closes only a handle that was
// set and deregisters only a client that has a pib.
struct DemoClient {
  const char* name;
  uint16_t type;
  uint32_t handle = MTS_NO_HANDLE;
  morva_pib* pib = nullptr;
};

// Each client opens its own transport handle. When morva_register fails, the handle stays in
// c->handle for demo's teardown to close.
bool register_client(DemoClient* c) {
  mts_address server{MTS_RIB_NODE, MTS_RIB_SAP};
  if (mts_open(&server, &c->handle) != 0) return false;
  morva_reg_info info{};
  info.name = c->name;
  info.mts_handle = c->handle;
  info.client_type = c->type;
  c->pib = morva_register(&info);
  return c->pib != nullptr;
}

// An empty list counts as sent and makes no library call.
bool send_routes(const DemoClient& c, const std::vector<morva_route_add_rec>& recs) {
  return recs.empty() || morva_add_route_buf(c.pib, recs.data(), uint32_t(recs.size()), 0);
}

// Waits until the table holds at least `want` routes; the time it took, or a negative value.
double wait_for_routes(uint32_t table, size_t want, double limit_seconds) {
  auto start = Clock::now();
  while (seconds_since(start) < limit_seconds) {
    // A want of 0 returns on the first pass. The sleep makes the result coarse by about 20 ms,
    // which the install time in demo inherits.
    if (morva_get_route_number(table) >= want) return seconds_since(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

void show_lookup(uint32_t table, const Address& addr) {
  uint8_t match[16] = {};
  uint8_t len = 0;
  morva_acquire_rdlock();
  morva_rte* rte = morva_get_best_route(table, addr.data(), match, &len);
  cli::RouteView view;
  // The route lives in shared memory, so its contents are copied while the lock is held;
  // afterwards only whether rte is null matters.
  if (rte) view = cli::read_route(rte, match, len);
  morva_release_rdlock();
  if (!rte) {
    std::printf("lookup %s: no route\n", format_address(addr.data()).c_str());
    return;
  }
  std::printf("lookup %s -> %s", format_address(addr.data()).c_str(),
              cli::route_text(view).c_str());
}

void show_resolution(uint32_t table, const Address& addr) {
  morva_prefix_arg arg{};
  std::memcpy(arg.addr, addr.data(), 16);
  arg.length = 128;
  uint32_t iod = 0, nh_table = 0;
  uint8_t gw[16] = {};
  if (morva_resolve_next_hop(table, &arg, &iod, gw, &nh_table)) {
    std::printf("resolve %s -> via %s dev %u table %s\n", format_address(addr.data()).c_str(),
                format_address(gw).c_str(), iod, nh_table_text(nh_table).c_str());
  } else {
    std::printf("resolve %s -> unresolved\n", format_address(addr.data()).c_str());
  }
}

Address inside(const morva_route_add_rec& rec, uint64_t salt) {
  Address a;
  std::memcpy(a.data(), rec.prefix, 16);
  // Fill the host part so the address is deep inside the prefix, not its first address.
  for (unsigned bit = rec.prefix_len; bit < 128; ++bit) {
    // Bit 0 is the top bit of byte 0, and the salt repeats every 64 bits. For a /48 and salt 0x77,
    // salt bits 0, 1, 2, 4, 5 and 6 set address bits 64, 65, 66, 68, 69 and 70, which ORs 0xee
    // into byte 8. The loop starts at prefix_len, so the network part is untouched, and a salt of
    // 0 gives the prefix address itself.
    if ((salt >> (bit % 64)) & 1) a[bit / 8] |= uint8_t(0x80u >> (bit % 8));
  }
  return a;
}

}  // namespace

int demo(const GlobalOptions&, const DemoOptions& options) {
  auto demo_start = Clock::now();
  std::printf("morva demo: a private morvad, three clients, %u Internet-like BGP prefixes\n",
              options.prefixes);
  ServerProcess server;
  std::string error;
  std::string binary = options.server.empty() ? find_server_binary() : options.server;
  // A redistribution policy with one refusal, so the decisions below show both answers.
  const std::string server_config =
      "redistribute default allow\n"
      "redistribute from static to bgp deny\n";
  // No client has been registered yet, so a failed start returns directly and skips the teardown
  // at the end.
  if (!server.start(binary, server_config, &error)) {
    std::fprintf(stderr, "morva demo: %s\n", error.c_str());
    return kExitError;
  }
  std::printf("morvad pid %d in VDC %u, runtime directory %s\n", int(server.pid()), server.vdc(),
              server.rundir().c_str());
  int status = kExitOk;
  DemoClient clients[] = {{"static", 1}, {"igp", 3}, {"bgp", 4}};
  DemoClient &statics = clients[0], &igp = clients[1], &bgp = clients[2];
  // A lambda run on the spot: a return inside it leaves only the demonstration, and the teardown
  // after it still deregisters the clients and stops the server.
  [&] {
    if (!start_library()) {
      status = kExitError;
      return;
    }
    auto table_id = resolve_table(TableChoice{});
    if (!table_id) {
      status = kExitError;
      return;
    }
    const uint32_t table = *table_id;
    for (DemoClient& c : clients) {
      if (!register_client(&c)) {
        std::fprintf(stderr, "morva demo: registering %s failed\n", c.name);
        status = kExitError;
        return;
      }
    }
    std::printf("registered clients static, igp and bgp\n");

    cli::InternetTableConfig config;
    config.table_id = table;
    config.bgp_prefixes = options.prefixes;
    auto gen_start = Clock::now();
    cli::InternetTable t = cli::make_internet_table(config);
    std::printf(
        "generated %zu IGP, %zu static and %zu BGP route records (%zu prefixes) in %.2f s\n",
        t.igp.size(), t.statics.size(), t.bgp.size(), t.unique_prefixes, seconds_since(gen_start));

    heading("Installing");
    // IGP and static routes go first and are waited for, so the install timing below covers BGP
    // alone.
    if (!send_routes(igp, t.igp) || !send_routes(statics, t.statics)) {
      std::fprintf(stderr, "morva demo: sending IGP or static routes failed: %s\n",
                   std::strerror(errno));
      status = kExitError;
      return;
    }
    // unique_prefixes covers all three sources, so the BGP share is taken off: 200,500 in all with
    // 200,000 BGP prefixes leaves 500 to wait for.
    size_t base = t.unique_prefixes - options.prefixes;
    if (wait_for_routes(table, base, 10) < 0) {
      std::fprintf(stderr, "morva demo: the IGP and static routes did not appear\n");
      status = kExitError;
      return;
    }
    auto install_start = Clock::now();
    if (!send_routes(bgp, t.bgp)) {
      std::fprintf(stderr, "morva demo: sending BGP routes failed: %s\n", std::strerror(errno));
      status = kExitError;
      return;
    }
    double sent_s = seconds_since(install_start);
    // The 40 s begin after the sending has returned. Only the sign of applied is used; the
    // reported time runs from install_start and so includes the sending.
    double applied = wait_for_routes(table, t.unique_prefixes, 40);
    if (applied < 0) {
      std::fprintf(stderr, "morva demo: only %u of %zu routes appeared within 40 s\n",
                   morva_get_route_number(table), t.unique_prefixes);
      status = kExitError;
      return;
    }
    double install_s = seconds_since(install_start);
    std::printf("sent %zu BGP records in %.2f s; all %zu prefixes in the RIB after %.2f s\n",
                t.bgp.size(), sent_s, t.unique_prefixes, install_s);
    // Counts records, not prefixes: 250,000 records in 2.5 s print as 100,000 routes/s.
    std::printf("install rate: %.0f routes/s\n", double(t.bgp.size()) / install_s);

    for (DemoClient& c : clients) morva_clt_set_converged_all(c.pib);
    auto conv_start = Clock::now();
    bool all = false;
    // Each pass starts from true, and one client that has not converged makes it false. Running
    // out of the 5 s is only printed; it does not fail the demo.
    while (!all && seconds_since(conv_start) < 5) {
      all = true;
      for (DemoClient& c : clients) all = all && morva_clt_is_converged(table, c.name);
      if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("convergence: %s\n", all ? "all three clients converged in table default/base"
                                         : "not confirmed by the server within 5 s");

    heading("Tables");
    morva_get_each_tib(
        [](morva_tib* tib, void*) {
          std::printf("%s  %s/%s  %s\n", table_id_text(tib->table_id).c_str(),
                      cli::name_text(tib->vrf_name).c_str(),
                      cli::name_text(tib->table_name).c_str(), u6tib_state2str(tib->state));
          return 0;
        },
        nullptr);
    std::printf("routes in default/base: %u\n", morva_get_route_number(table));
    heading("Clients");
    morva_get_each_pib(
        [](morva_pib* pib, void*) {
          std::printf("%-8s index %u type %u\n", cli::name_text(pib->name).c_str(),
                      pib->client_index, pib->client_type);
          return 0;
        },
        nullptr);

    heading("Lookups");
    show_lookup(table, inside(t.bgp[0], 0x5a5a5a5a5a5a5a5aull));
    show_lookup(table, inside(t.bgp[t.bgp.size() / 2], 0x1234567890abcdefull));
    show_lookup(table, t.loopbacks[3]);
    Address outside = cli::parse_address("3fff::1").value();
    show_lookup(table, outside);

    heading("Resolutions");
    for (size_t i : {size_t(0), size_t(1), size_t(8)}) show_resolution(table, t.loopbacks[i]);
    show_resolution(table, inside(t.bgp[0], 0x77));

    heading("Load-share path");
    if (!t.multipath_bgp.empty()) {
      const morva_route_add_rec& mp = t.bgp[t.multipath_bgp.front()];
      Address dst = inside(mp, 0x42);
      std::printf("route %s has two BGP next hops\n",
                  format_prefix(mp.prefix, mp.prefix_len).c_str());
      Address src = cli::parse_address("2001:db8:200::10").value();
      for (uint16_t flow = 0; flow < 4; ++flow) {
        uint8_t gw[16] = {};
        uint32_t iod = 0, local = 0, attached = 0, dflt = 0;
        // The destination stays the same while the source's last byte runs from 0x10 to 0x13 and
        // the flow words go 0/0, 1/7, 2/14 and 3/21, so a change of gateway between the lines
        // shows the sharing by flow.
        src[15] = uint8_t(0x10 + flow);
        if (morva_get_path(table, dst.data(), src.data(), flow, uint16_t(flow * 7), gw, &iod,
                           &local, &attached, &dflt, 0)) {
          std::printf("flow %s -> %s via %s dev %u\n", format_address(src.data()).c_str(),
                      format_address(dst.data()).c_str(), format_address(gw).c_str(), iod);
        } else {
          std::printf("flow %s -> %s has no path\n", format_address(src.data()).c_str(),
                      format_address(dst.data()).c_str());
        }
      }
    }

    heading("Redistribution");
    // The third question, bgp asking for a static route, is the one the deny line of server_config
    // names; the other two fall to the default allow.
    struct Ask {
      DemoClient* asker;
      const morva_route_add_rec* rec;
    } asks[] = {{&igp, &t.bgp[0]}, {&bgp, &t.igp[0]}, {&bgp, &t.statics[0]}};
    for (const Ask& a : asks) {
      morva_redist_info info{};
      uint32_t flags = 0;
      std::string shown = format_prefix(a.rec->prefix, a.rec->prefix_len);
      if (morva_do_redist_route(a.asker->pib, table, a.rec->prefix, a.rec->prefix_len, &info,
                                &flags)) {
        const std::string owner = cli::client_name_at(info.owner);
        // With the held flag set, the line ends in "(held paths only)" and the owner is not
        // printed.
        std::printf("%s may redistribute %s%s%s\n", a.asker->name, shown.c_str(),
                    (flags & MORVA_NH_FLAG_HELD) ? " (held paths only)" : " from ",
                    (flags & MORVA_NH_FLAG_HELD) ? "" : owner.c_str());
      } else {
        std::printf("%s may not redistribute %s\n", a.asker->name, shown.c_str());
      }
    }

    heading("Lookup rate");
    // Built before the clock starts, so the rate measures lookups and not the making of addresses.
    // The 1,048,576 probes of 16 bytes take 16 MiB.
    std::vector<Address> probes;
    probes.reserve(1 << 20);
    for (size_t i = 0; probes.size() < (1u << 20); ++i) {
      // The multiplications spread neighbouring probes over different records and host parts.
      // Unsigned overflow simply wraps, and the modulo keeps the index inside t.bgp however large
      // i grows.
      probes.push_back(inside(t.bgp[(i * 2654435761u) % t.bgp.size()], i * 0x9e3779b97f4a7c15ull));
    }
    size_t done = 0, hits = 0;
    auto rate_start = Clock::now();
    // One hold for the whole run leaves the cost of locking out of the rate, but writers have to
    // wait until it ends.
    morva_acquire_rdlock();
    // The clock is read only when done is a multiple of 4096, which keeps its cost out of the
    // measurement. The 1.5 s limit can therefore be overrun by up to one such block; the probes
    // last for 256 of them.
    while (done < probes.size() && (done % 4096 || seconds_since(rate_start) < 1.5)) {
      hits += morva_get_best_route(table, probes[done].data(), nullptr, nullptr) != nullptr;
      ++done;
    }
    morva_release_rdlock();
    double rate_s = seconds_since(rate_start);
    std::printf(
        "%zu longest-match lookups in %.2f s under one reader-lock hold: %.2f million/s (%zu "
        "hits)\n",
        done, rate_s, double(done) / rate_s / 1e6, hits);
  }();

  heading("Stopping");
  // Runs after success and failure alike. The two tests are separate because a client can have an
  // open handle and no registration. Deregistration comes first, while the handle, the library and
  // the server are still there to carry it.
  for (DemoClient& c : clients) {
    if (c.pib) morva_deregister(c.name);
    if (c.handle != MTS_NO_HANDLE) mts_close(c.handle);
  }
  morva_api_close();
  bool clean_exit = server.stop();
  // Checked only after the server has stopped, since what it uses while running is not yet a
  // leftover.
  std::string left = server.leftovers_and_clean();
  std::printf("morvad stopped %s; left behind: %s\n", clean_exit ? "cleanly" : "with an error",
              left.empty() ? "nothing" : left.c_str());
  // Leftovers fail the demo even when each step above succeeded.
  if (!clean_exit || !left.empty()) status = kExitError;
  std::printf("demo %s in %.1f s\n", status == kExitOk ? "finished" : "failed",
              seconds_since(demo_start));
  return status;
}

}  // namespace morva::tool
