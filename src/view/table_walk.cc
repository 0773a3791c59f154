// Walks over every table and every client, for tools that list them.  Both hold the reader lock
// for the whole walk, so the visitor sees one consistent picture; it must not wait for the server.
#include <morva/morva.h>

#include "core/reader_lock.h"
#include "platform/tree/ravl.h"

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
  for (morva_pib* pib = morva_pib_from_next_link(morva_clt.pib_root->first_pib); pib;
       pib = morva_pib_from_next_link(pib->next)) {
    if (visitor(pib, arg)) break;
  }
  return 1;
}

}  // extern "C"
