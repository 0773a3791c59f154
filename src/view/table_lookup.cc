// Finding tables, a client's per-table blocks, the contribution that holds a path, and client
// names and types.  Every record found here lives in shared memory and is valid only under the
// reader lock.
#include <morva/morva.h>
#include <string.h>

#include <initializer_list>

#include "core/lib_priv.h"
#include "core/reader_lock.h"
#include "platform/tree/ravl.h"
#include "view/range_check.h"
#include "view/record_links.h"
#include "view/shared_names.h"
#include "view/table_cache.h"

namespace {

// Names are kept as the table fields hold them; a name of 33 characters or more fits no field
// and matches no table.
struct morva_tib_by_name {
  morva_tib_tree_mark mark;
  char vrf_name[MORVA_NAME_LEN] = {};
  char table_name[MORVA_NAME_LEN] = {};
  // Null before the first lookup and after one that found nothing; a null entry is not reused as
  // an answer.
  morva_tib* tib = nullptr;
};

__attribute__((tls_model("initial-exec"))) thread_local morva_tib_by_name morva_last_tib_by_name;


// The first table in id order with both names.
morva_tib* morva_walk_for_names(const morva_ravl_head* tree, const char* vrf_name,
                                const char* table_name) {
  ravl_iterator it;
  ravl_init_iterator(tree, &it);
  // Names are not the tree's key, so finding them means visiting the tables one by one.
  for (void* node = ravl_get_first_node(tree, &it); node; node = ravl_get_next_node(tree, &it)) {
    auto* tib = static_cast<morva_tib*>(node);
    if (morva_name_equals(tib->vrf_name, vrf_name) &&
        morva_name_equals(tib->table_name, table_name)) {
      return tib;
    }
  }
  return nullptr;
}

morva_tib* morva_find_tib_by_names(const morva_ravl_head* tree, const char* vrf_name,
                                   const char* table_name) {
  morva_tib_by_name& last = morva_last_tib_by_name;
  // The mark is checked last, so a request for other names does not read the shared generation
  // word.
  if (last.tib && strcmp(last.vrf_name, vrf_name) == 0 &&
      strcmp(last.table_name, table_name) == 0 && last.mark.current()) {
    return last.tib;
  }
  // This must precede the copies below, which have no bound of their own: 32 characters and a
  // terminator fill the 33-byte field, while 33 characters are refused. A refusal leaves the kept
  // entry as it was.
  if (!morva_name_fits(vrf_name) || !morva_name_fits(table_name)) return nullptr;
  // Taken after the walk, the mark could stamp an older answer with a newer generation and keep it
  // in use.
  const morva_tib_tree_mark mark = morva_tib_tree_mark::of(tree);
  morva_tib* tib = morva_walk_for_names(tree, vrf_name, table_name);
  last.mark = mark;
  strcpy(last.vrf_name, vrf_name);
  strcpy(last.table_name, table_name);
  // A miss is stored as null and replaces the earlier answer, so asking again walks the tree
  // again.
  last.tib = tib;
  return tib;
}

}  // namespace

constinit thread_local morva_tib_by_id morva_last_tib_by_id;

// Runs under the hold that morva_tib_by_tid has taken. A miss is kept too, but its null tib makes
// the next call ask the tree again.
morva_tib* morva_find_tib_and_keep(const morva_ravl_head* tree, uint32_t table_id) {
  const morva_tib_tree_mark mark = morva_tib_tree_mark::of(tree);
  auto* tib = static_cast<morva_tib*>(ravl_lookup(tree, &table_id));
  morva_last_tib_by_id = {mark, table_id, tib};
  return tib;
}

extern "C" {

const char morva_def_rctxt_name[] = "default";
const char morva_def_table_name[] = "base";

// The result is a code, not a sign: 7 against 5 gives 1, 5 against 7 gives 2, and equal ids give
// 0. Each key is the first four bytes at its pointer, copied out so that no alignment is needed.
MORVA_API int morva_tib_ravl_compare(const void* a, const void* b) {
  uint32_t ka, kb;
  memcpy(&ka, a, sizeof ka);
  memcpy(&kb, b, sizeof kb);
  if (ka > kb) return 1;
  if (ka < kb) return 2;
  return 0;
}

MORVA_API const char* u6tib_state2str(uint32_t state) {
  static const char* const kNames[] = {
      "INVALID", "UP", "DOWN PENDING", "PURGING", "DOWN", "DELETE PENDING", "DELETED"};
  // States 0 to 6 have names; 7 and above give UNKNOWN.
  return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "UNKNOWN";
}

MORVA_API morva_tib* morva_get_tib_by_tid(uint32_t table_id) {
  return morva_tib_by_tid(table_id);
}

// Takes no hold of its own, unlike morva_get_tib_by_tid, so the caller must hold the reader lock
// from the lookup until it is done with the table.
MORVA_API morva_tib* morva_get_tib_by_name(const char* vrf_name, const char* table_name) {
  const morva_ravl_head* tree = morva_tib_tree();
  if (!vrf_name || !table_name || !tree) return nullptr;
  return morva_find_tib_by_names(tree, vrf_name, table_name);
}

MORVA_API morva_nib* morva_get_nib_by_tid(const morva_pib* client, uint32_t table_id) {
  if (!client) return nullptr;
  // Covers the tree search only and ends on return, so the caller needs its own hold to use the
  // block.
  morva::reader_bracket bracket;
  // The comparator is this process's own function; a function address that another process put in
  // shared memory would mean nothing here.
  return static_cast<morva_nib*>(
      ravl_lookup_with_comp_func(&client->nib_tree, &table_id, morva_tib_ravl_compare));
}

MORVA_API morva_rte_nib* morva_get_rte_nib_for_nh(const morva_rte* rte, const morva_nh* nh) {
  if (!rte || !nh) return nullptr;
  // Unicast contributions are searched before multicast ones.
  for (morva_link side : {rte->clients, rte->mclients}) {
    for (auto* contrib = morva_link_to<morva_rte_nib>(side); contrib;
         contrib = morva_link_to<morva_rte_nib>(contrib->next)) {
      // Paths of one contribution are chained through client_next, whereas next chains the route's
      // own path list; mixing them up would cross into other clients' paths.
      for (auto* path = morva_link_to<const morva_nh>(contrib->nh_list); path;
           path = morva_link_to<const morva_nh>(path->client_next)) {
        // Paths are matched by address, so a copy of a path record finds no contribution.
        if (path == nh) return contrib;
      }
    }
  }
  return nullptr;
}

MORVA_API morva_nib* morva_get_nib_for_nh(const morva_rte* rte, const morva_nh* nh) {
  morva_rte_nib* contrib = morva_get_rte_nib_for_nh(rte, nh);
  return contrib ? morva_link_to<morva_nib>(contrib->nib) : nullptr;
}

MORVA_API int morva_pib_name_get(const morva_pib* client, char name[MORVA_NAME_LEN]) {
  // The range check comes before client->name is read, so a pointer outside the PIB segment gives
  // 0 and leaves name alone.
  if (!morva_api || !name || !morva_pib_in_segment(client)) return 0;
  morva::reader_bracket bracket;
  // The whole 33-byte buffer is written: a 7-character name is followed by 26 zero bytes.
  strncpy(name, client->name, MORVA_NAME_LEN);
  return 1;
}

namespace {

// The owner of the route's first unicast path.
const morva_pib* morva_first_path_owner(const morva_rte* rte) {
  // This is the first linked path, whether or not the route has any best paths.
  const morva_nh* path = morva_nh_at(rte->paths);
  return path ? morva_path_owner(path) : nullptr;
}

}  // namespace

MORVA_API int morva_get_pib_name(const morva_rte* rte, char name[MORVA_NAME_LEN]) {
  if (!rte || !name) return 0;
  const morva_pib* owner = morva_first_path_owner(rte);
  if (!owner) return 0;
  strncpy(name, owner->name, MORVA_NAME_LEN);
  return 1;
}

MORVA_API int morva_get_client_type(const morva_rte* rte, uint32_t* client_type) {
  if (!rte || !client_type) return 0;
  const morva_pib* owner = morva_first_path_owner(rte);
  if (!owner) return 0;
  *client_type = owner->client_type;
  return 1;
}

// The first client in list order with this name is returned. The hold ends with the search, so the
// caller needs one of its own to use the record.
MORVA_API morva_pib* morva_get_pib(const char* name) {
  if (!morva_api || !name) return nullptr;
  morva::reader_bracket bracket;
  for (morva_pib* pib = morva_pib_from_next_link(morva_clt.pib_root->first_pib); pib;
       pib = morva_pib_from_next_link(pib->next)) {
    if (morva_name_equals(pib->name, name)) return pib;
  }
  return nullptr;
}

}  // extern "C"
