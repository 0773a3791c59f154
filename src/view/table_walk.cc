// Walks over every table and every client, for tools that list them.  Both hold the reader lock
// for the whole walk, so the visitor sees one consistent picture; it must not wait for the server.
#include <morva/morva.h>

#include "core/reader_lock.h"
#include "platform/shm/shm.h"
#include "platform/tree/ravl.h"

namespace {

// No list of distinct clients is longer than the PIB segment has room for: a list torn into a
// circle, as a reader whose hold was evicted may find it, ends there.
uint64_t morva_pib_walk_bound() {
  uintptr_t end = 0;
  if (morva_clt.shm_pib == nullptr || MORVA_SM_FAILED(sm_get_end(morva_clt.shm_pib, &end))) {
    return 0;
  }
  const auto base = reinterpret_cast<uintptr_t>(morva_shm_base(morva_clt.shm_pib));
  return end > base ? (end - base) / sizeof(morva_pib) : 0;
}

}  // namespace

extern "C" {

MORVA_API int morva_get_each_tib(morva_tib_visitor visitor, void* arg) {
  if (!morva_api || !visitor || !morva_clt.tib_tree) return 0;
  morva::reader_bracket bracket;
  const morva_ravl_head* tree = morva_clt.tib_tree;
  ravl_iterator it;
  ravl_init_iterator(tree, &it);
  for (void* node = ravl_get_first_node(tree, &it); node; node = ravl_get_next_node(tree, &it)) {
    if (visitor(static_cast<morva_tib*>(node), arg)) break;
  }
  return 1;
}

MORVA_API int morva_get_each_pib(morva_pib_visitor visitor, void* arg) {
  if (!morva_api || !visitor || !morva_clt.pib_root) return 0;
  morva::reader_bracket bracket;
  uint64_t steps = morva_pib_walk_bound();
  for (morva_pib* pib = morva_pib_from_next_link(morva_clt.pib_root->first_pib); pib && steps > 0;
       pib = morva_pib_from_next_link(pib->next), --steps) {
    if (visitor(pib, arg)) break;
  }
  return 1;
}

}  // extern "C"
