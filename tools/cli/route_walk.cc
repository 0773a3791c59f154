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

size_t walk_routes(const morva_pib* walker, uint32_t table_id, const morva_pib* only,
                   const std::function<void(const RouteView&)>& emit) {
  if (!walker) return 0;
  size_t count = 0;
  // The own-routes filter is applied here rather than by the library, because the library does
  // not call the visitor for a leaf it filters out, and the walk needs every leaf's prefix to go
  // on.
  Step step{only, table_id};
  bool more = morva_get_first_route(walker, table_id, 0, copy_step, &step);
  while (more && step.visited) {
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

}  // namespace morva::cli
