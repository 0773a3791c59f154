// Clients: PIBs in the PIB list and their per-table blocks in each PIB's NIB tree.
#include <cstring>
#include <vector>

#include "store/name_field.h"
#include "store/platform_owner.h"
#include "store/store.h"

namespace morva::store {
namespace {

// Keeps the list of client records and, inside each, a tree of per-table blocks keyed by table id.
// add_client() gives a client an index no other holds and appends it; nib_for() makes a block on
// first use; remove_client() takes the client off the list, then removes its blocks with their
// contributions before freeing the record. Indexes in use form a 32-bit mask with index 1 in bit
// 0, so MORVA_MAX_CLIENTS must not exceed 32.
uint32_t used_client_indexes(const morva_pib_root* root) {
  uint32_t used = 0;
  for (const morva_pib* pib = morva_pib_from_next_link(root->first_pib); pib != nullptr;
       pib = morva_pib_from_next_link(pib->next)) {
    if (pib->client_index >= 1 && pib->client_index <= MORVA_MAX_CLIENTS) {
      used |= 1u << (pib->client_index - 1);
    }
  }
  return used;
}

// Returns 0 when every index is taken, as valid ones start at 1. With 1 and 3 in use the mask is
// 5, and the answer is 2.
uint8_t lowest_free_index(uint32_t used) {
  for (uint8_t index = 1; index <= MORVA_MAX_CLIENTS; ++index) {
    if ((used & (1u << (index - 1))) == 0) return index;
  }
  return 0;
}

}  // namespace

morva_pib* Store::add_client(const char* name, uint32_t client_type, uint32_t flags,
                             uint8_t client_index, uint64_t sender_epid) {
  WriteGuard guard(*this);
  if (!guard.held()) return nullptr;
  if (!created() || !name_fits(name) || find_client(name) != nullptr) {
    return nullptr;
  }
  const uint32_t used = used_client_indexes(pib_root());
  if (client_index == 0) {
    client_index = lowest_free_index(used);
    if (client_index == 0) return nullptr;
  } else if (client_index > MORVA_MAX_CLIENTS || (used & (1u << (client_index - 1))) != 0) {
    return nullptr;  // two clients with one index would share their redistribution bits
  }
  // The name and index checks come first, so a refusal leaves nothing to undo, and the record is
  // linked only after it is filled in.
  auto* pib = static_cast<morva_pib*>(alloc_pib_segment(sizeof(morva_pib)));
  if (pib == nullptr) return nullptr;
  copy_name(pib->name, name);
  pib->client_type = client_type;
  pib->flags = flags;
  pib->client_index = client_index;
  morva_pib_set_sender_epid(pib, sender_epid);
  owner::avl_init(&pib->nib_tree, MORVA_NIB_RAVL_LINKS_OFFSET);

  // Registration order: new clients go at the end of the list.
  morva_link* tail = &pib_root()->first_pib;
  while (*tail != 0) tail = &morva_pib_from_next_link(*tail)->next;
  *tail = morva_pib_next_link(pib);
  return pib;
}

morva_pib* Store::find_client(const char* name) const {
  if (!created() || name == nullptr) return nullptr;
  for (morva_pib* pib = morva_pib_from_next_link(pib_root()->first_pib); pib != nullptr;
       pib = morva_pib_from_next_link(pib->next)) {
    // Compares at most MORVA_NAME_LEN characters, so a stored name that fills its field needs no
    // terminator.
    if (std::strncmp(pib->name, name, MORVA_NAME_LEN) == 0) return pib;
  }
  return nullptr;
}

bool Store::unlink_pib(morva_pib* pib) {
  for (morva_link* link = &pib_root()->first_pib; *link != 0;
       link = &morva_pib_from_next_link(*link)->next) {
    if (*link == morva_pib_next_link(pib)) {
      *link = pib->next;
      return true;
    }
  }
  return false;
}

bool Store::remove_client(morva_pib* pib) {
  WriteGuard guard(*this);
  if (!guard.held()) return false;
  // Unlinking doubles as the check that the client is listed; one that is not is refused before
  // its tree is read.
  if (!created() || pib == nullptr || !unlink_pib(pib)) return false;
  // Collected first, because remove_nib() takes each block out of this tree.
  std::vector<void*> nibs;
  owner::avl_records(&pib->nib_tree, &nibs);
  for (void* nib : nibs) remove_nib(pib, static_cast<morva_nib*>(nib)->table_id);
  pib_alloc_.free(pib, sizeof *pib);
  return true;
}

morva_nib* Store::find_nib(const morva_pib* pib, uint32_t table_id) const {
  if (pib == nullptr) return nullptr;
  return static_cast<morva_nib*>(owner::avl_find(&pib->nib_tree, table_id));
}

morva_nib* Store::nib_for(morva_pib* pib, uint32_t table_id) {
  WriteGuard guard(*this);
  if (!guard.held()) return nullptr;
  if (pib == nullptr || find_table(table_id) == nullptr) return nullptr;
  if (morva_nib* nib = find_nib(pib, table_id)) return nib;
  auto* nib = static_cast<morva_nib*>(main_alloc_.alloc(sizeof(morva_nib)));
  if (nib == nullptr) return nullptr;
  // Set before the insertion, since the tree finds blocks by table_id and avl_insert() is given no
  // separate key.
  nib->table_id = table_id;
  nib->pib = morva_ptr_link(pib);
  if (pib->flags & MORVA_PIB_FLAG_MULTICAST) nib->flags |= MORVA_NIB_FLAG_MULTICAST;
  if (!owner::avl_insert(&pib->nib_tree, nib, main_alloc_)) {
    main_alloc_.free(nib, sizeof *nib);
    return nullptr;
  }
  return nib;
}

bool Store::remove_nib(morva_pib* pib, uint32_t table_id) {
  WriteGuard guard(*this);
  if (!guard.held()) return false;
  morva_nib* nib = find_nib(pib, table_id);
  if (nib == nullptr) return false;
  // Must run while the block exists: its table_id leads to the routes, and its paths are
  // recognised by their link to it.
  remove_nib_contributions(nib);
  owner::avl_remove(&pib->nib_tree, nib, main_alloc_);
  main_alloc_.free(nib, sizeof *nib);
  return true;
}

}  // namespace morva::store
