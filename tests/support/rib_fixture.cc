#include "support/rib_fixture.h"

#include <morva/morva.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/shm/shm.h"

namespace morva::testing {
namespace {

// A test that started the library leaves its segment handles in morva_clt, and the notify
// segment stays attached even after morva_api_close.  Each test's segments are new files at the
// same fixed windows, so the old handles go before the next test creates them again.  The lock
// handle stays: the lock segment lives as long as the process's VDC claim.
void release_library_handles() {
  if (morva_api != 0) {
    if (morva_clt.shm_main != nullptr) sm_close(morva_clt.shm_main);
    if (morva_clt.shm_pib != nullptr) sm_close(morva_clt.shm_pib);
  }
  if (morva_clt.shm_notify != nullptr) sm_close(morva_clt.shm_notify);
  morva_clt.shm_main = morva_clt.shm_pib = morva_clt.shm_notify = nullptr;
  morva_api = 0;
}

}  // namespace

void RibFixture::SetUp() {
  ASSERT_TRUE(rib_.open()) << "cannot create an isolated RIB: " << std::strerror(errno);
}

bool RibFixture::make_rib_anew() {
  morva_api_close();
  release_library_handles();
  rib_.close();
  return rib_.open();
}

void RibFixture::TearDown() {
  release_library_handles();
  rib_.close();
}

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
