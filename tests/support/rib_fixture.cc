#include "support/rib_fixture.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace morva::testing {

void RibFixture::SetUp() {
  ASSERT_TRUE(rib_.open()) << "cannot create an isolated RIB: " << std::strerror(errno);
}

void RibFixture::TearDown() { rib_.close(); }

std::vector<morva_nh*> list_paths(const morva_rte* rte, bool multicast) {
  std::vector<morva_nh*> out;
  for (auto* nh = morva_link_to<morva_nh>(multicast ? rte->mpaths : rte->paths); nh != nullptr;
       nh = morva_link_to<morva_nh>(nh->next)) {
    out.push_back(nh);
  }
  return out;
}

std::vector<morva_nh*> chain_paths(const morva_rte_nib* contribution) {
  std::vector<morva_nh*> out;
  for (auto* nh = morva_link_to<morva_nh>(contribution->nh_list); nh != nullptr;
       nh = morva_link_to<morva_nh>(nh->client_next)) {
    out.push_back(nh);
  }
  return out;
}

std::vector<morva_rte_nib*> contributions(const morva_rte* rte, bool multicast) {
  std::vector<morva_rte_nib*> out;
  for (auto* c = morva_link_to<morva_rte_nib>(multicast ? rte->mclients : rte->clients);
       c != nullptr; c = morva_link_to<morva_rte_nib>(c->next)) {
    out.push_back(c);
  }
  return out;
}

}  // namespace morva::testing
