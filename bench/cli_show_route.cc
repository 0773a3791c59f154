// What `morva show route` costs on an Internet-sized table: the walk that copies each route out
// under its own short reader-lock hold, and the text or JSON written for it, on 200,000 prefixes
// built by the store in this process.  Output goes to /dev/null, so the figure is the program's
// own work.  The heap high-water mark over a whole walk shows that the table is streamed: it stays
// at a few kilobytes whatever the table's size.
//
//   bench_cli_show_route
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <morva/morva.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/route_format.h"
#include "cli/route_walk.h"
#include "platform/testing/platform_test.h"
#include "store/isolated_rib.h"
#include "support/prefix_table.h"

namespace {

constexpr size_t kPrefixes = 200000;

struct Rib {
  morva::store::IsolatedRib rib;
  morva_tib* table = nullptr;
  morva_pib* client = nullptr;
};

Rib& rib() {
  static Rib* r = [] {
    auto* built = new Rib;
    morva::store::StoreConfig config;
    config.main_initial_size = 128u << 20;
    if (!built->rib.open(config)) {
      std::fprintf(stderr, "cannot create the RIB\n");
      std::abort();
    }
    built->table = built->rib.default_table();
    built->client = built->rib.add_client("bench");
    const auto table = morva::bench::internet_like_table(kPrefixes, 1);
    {
      morva::store::Store::WriteGuard guard(built->rib.store());
      morva::store::PathSpec spec;
      spec.iod = 7;
      spec.gateway[0] = 0xFE;
      spec.gateway[1] = 0x80;
      spec.gateway[15] = 1;
      spec.distance = 20;
      for (const auto& entry : table) {
        morva::store::Prefix p;
        std::memcpy(p.addr, entry.addr.data(), sizeof p.addr);
        p.len = entry.len;
        morva_rte* rte = built->rib.store().add_route(built->table, p);
        if (rte && !rte->paths) built->rib.store().add_path(rte, built->client, spec);
      }
    }
    morva::platform_test::log_rwlock_events(false);
    if (!built->rib.post_gate() || morva_api_init() != 1) {
      std::fprintf(stderr, "cannot start the library\n");
      std::abort();
    }
    return built;
  }();
  return *r;
}

size_t heap_in_use() {
  return mallinfo2().uordblks;
}

template <bool Json>
void BM_ShowRoute(benchmark::State& state) {
  Rib& r = rib();
  std::FILE* null = std::fopen("/dev/null", "w");
  size_t routes = 0, bytes = 0, peak = 0;
  for (auto _ : state) {
    size_t base = heap_in_use();
    morva::cli::JsonArrayStream stream(null, false);
    routes += morva::cli::walk_routes(r.client, r.table->table_id, nullptr,
                                      [&](const morva::cli::RouteView& v) {
                                        std::string line;
                                        if (Json) {
                                          const morva::cli::Json j = morva::cli::route_json(v);
                                          line = morva::cli::json_text(j, false);
                                          stream.add(j);
                                        } else {
                                          line = morva::cli::route_text(v);
                                          std::fputs(line.c_str(), null);
                                        }
                                        bytes += line.size();
                                        size_t now = heap_in_use();
                                        if (now > base && now - base > peak) peak = now - base;
                                      });
    if (Json) stream.close();
  }
  std::fclose(null);
  state.counters["routes/s"] = benchmark::Counter(double(routes), benchmark::Counter::kIsRate);
  state.counters["bytes/route"] = double(bytes) / double(routes ? routes : 1);
  state.counters["heap_peak_KiB"] = double(peak) / 1024.0;
}

BENCHMARK(BM_ShowRoute<false>)
    ->Name("BM_ShowRouteText/200000")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_ShowRoute<true>)
    ->Name("BM_ShowRouteJson/200000")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
