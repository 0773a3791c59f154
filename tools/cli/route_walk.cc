#include "cli/route_walk.h"

#include <cstring>

namespace morva::cli {

namespace {

struct Step {
  const morva_pib* only = nullptr;
  uint32_t table = 0;
  bool visited = false;
  bool have = false;  // the leaf holds a route to hand over
  Address key{};
  uint8_t length = 0;
  RouteView view;
};

int copy_step(morva_rte* rte, const uint8_t* prefix, uint8_t length, void* arg) {
  auto* step = static_cast<Step*>(arg);
  step->visited = true;
  std::memcpy(step->key.data(), prefix, 16);
  step->length = length;
  step->have = rte && (!step->only || morva_is_pib_on_route(rte, step->only, step->table));
  if (step->have) step->view = read_route(rte, prefix, length);
  return 0;
}

}  // namespace

namespace {

// The walk from `step` on: each route handed over, then the next leaf asked for by its key.
size_t walk_on(const morva_pib* walker, uint32_t table_id, const morva_pib* only, bool more,
               Step& step, const std::function<bool(const Step&)>& keep_going,
               const std::function<void(const RouteView&)>& emit) {
  size_t count = 0;
  while (more && step.visited && keep_going(step)) {
    if (step.have) {
      emit(step.view);
      ++count;
    }
    Address key = step.key;
    uint8_t length = step.length;
    step = Step{only, table_id};
    // The tree writes the prefix it finds back into the key.
    more = morva_get_next_route(walker, table_id, 0, key.data(), length, copy_step, &step);
  }
  return count;
}

// The last address a prefix covers.
Address last_address(const Prefix& p) {
  Address end = p.addr;
  for (unsigned bit = p.length; bit < 128; ++bit) end[bit / 8] |= uint8_t(0x80u >> (bit % 8));
  return end;
}

}  // namespace

bool prefix_within(const Address& prefix, uint8_t length, const Prefix& root) {
  if (length < root.length) return false;
  for (unsigned bit = 0; bit < root.length; ++bit) {
    const uint8_t mask = uint8_t(0x80u >> (bit % 8));
    if ((prefix[bit / 8] & mask) != (root.addr[bit / 8] & mask)) return false;
  }
  return true;
}

size_t walk_routes(const morva_pib* walker, uint32_t table_id, const morva_pib* only,
                   const std::function<void(const RouteView&)>& emit) {
  if (!walker) return 0;
  // The own-routes filter is applied here rather than by the library, because the library does
  // not call the visitor for a leaf it filters out, and the walk needs every leaf's prefix to go
  // on.
  Step step{only, table_id};
  const bool more = morva_get_first_route(walker, table_id, 0, copy_step, &step);
  return walk_on(walker, table_id, only, more, step, [](const Step&) { return true; }, emit);
}

size_t walk_routes_within(const morva_pib* walker, uint32_t table_id, const morva_pib* only,
                          const Prefix& root, const std::function<void(const RouteView&)>& emit) {
  if (!walker) return 0;
  size_t count = 0;
  // The root itself is a lookup; the walk then goes on from its key, whether a route holds it.
  morva_acquire_rdlock();
  morva_rte* rte = morva_get_route(table_id, root.addr.data(), root.length);
  RouteView view;
  const bool have = rte && (!only || morva_is_pib_on_route(rte, only, table_id));
  if (have) view = read_route(rte, root.addr.data(), root.length);
  morva_release_rdlock();
  if (have) {
    emit(view);
    ++count;
  }
  const Address end = last_address(root);
  Step step{only, table_id};
  Address key = root.addr;
  const bool more =
      morva_get_next_route(walker, table_id, 0, key.data(), root.length, copy_step, &step);
  // Leaves come in address order: past the root's last address nothing more is within it.  A
  // leaf before that may still be a shorter prefix beside the root, and is passed over.
  auto in_range = [&](const Step& s) { return std::memcmp(s.key.data(), end.data(), 16) <= 0; };
  auto emit_within = [&](const RouteView& r) {
    if (prefix_within(r.prefix, r.length, root)) {
      emit(r);
      ++count;
    }
  };
  walk_on(walker, table_id, only, more, step, in_range, emit_within);
  return count;
}

}  // namespace morva::cli
