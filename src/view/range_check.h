// Range checks for records that callers hand in.  A client is trusted only when its whole PIB
// lies in the PIB segment; a route only when its whole entry lies in the main segment, which is
// where the RIB server keeps route entries.
#pragma once

#include <morva/morva.h>

#include "platform/shm/shm.h"

inline bool morva_pib_in_segment(const morva_pib* pib) {
  return pib && !MORVA_SM_FAILED(sm_in_range(morva_clt.shm_pib, pib, MORVA_PIB_SIZE));
}

inline bool morva_rte_in_segment(const morva_rte* rte) {
  return rte && !MORVA_SM_FAILED(sm_in_range(morva_clt.shm_main, rte, MORVA_RTE_SIZE));
}
