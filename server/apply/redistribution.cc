// Who may take whose paths: every client block's redistribution mask and client bytes, from the
// configured policy, recomputed whenever blocks or clients come and go.
#include <string>

#include "apply/apply.h"
#include "platform/tree/ravl.h"

namespace morva::apply {

std::vector<morva_pib*> Applier::all_clients() const {
  std::vector<morva_pib*> clients;
  const morva_pib_root* root = store_.pib_root();
  if (root == nullptr) return clients;
  for (morva_pib* pib = morva_pib_from_next_link(root->first_pib); pib != nullptr;
       pib = morva_pib_from_next_link(pib->next)) {
    clients.push_back(pib);
  }
  return clients;
}

// Bit i-1 of the owner's mask admits the client of index i.  Indices no client holds yet follow
// the default, so a client that registers later is admitted or not before its first lookup.
void Applier::set_policy_bytes(morva_nib* nib, const std::vector<morva_pib*>& clients) {
  const auto* owner = morva_link_to<morva_pib>(nib->pib);
  const std::string owner_name = owner ? owner->name : "";
  const morva_pib* by_index[MORVA_MAX_CLIENTS + 1] = {};
  for (const morva_pib* pib : clients) {
    if (pib->client_index >= 1 && pib->client_index <= MORVA_MAX_CLIENTS) {
      by_index[pib->client_index] = pib;
    }
  }
  uint64_t mask = 0;
  for (uint32_t i = 1; i <= MORVA_MAX_CLIENTS; ++i) {
    const morva_pib* taker = by_index[i];
    uint8_t byte = 0;
    bool allow = config_.redist_default_allow;
    if (taker == owner) {
      allow = false;  // a client never redistributes its own paths
    } else if (taker != nullptr) {
      allow = config_.may_redistribute(owner_name, taker->name);
      byte = config_.client_byte(owner_name, taker->name);
    }
    if (allow) mask |= uint64_t{1} << (i - 1);
    nib->client_bytes[i - 1] = byte;
  }
  morva_nib_set_redist_mask(nib, mask);
}

void Applier::refresh_redistribution() {
  nibs_changed_ = false;
  const std::vector<morva_pib*> clients = all_clients();
  for (morva_pib* pib : clients) {
    ravl_iterator it;
    ravl_init_iterator(&pib->nib_tree, &it);
    for (void* r = ravl_get_first_node(&pib->nib_tree, &it); r;
         r = ravl_get_next_node(&pib->nib_tree, &it)) {
      set_policy_bytes(static_cast<morva_nib*>(r), clients);
    }
  }
}

}  // namespace morva::apply
