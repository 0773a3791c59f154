// The path selections and the attribute copy that redistribution and the type checks share.
#pragma once

#include <morva/morva.h>

#include <cstdint>

namespace morva::redist {

// The first of the first `count` paths from `head` whose owner's redistribution mask admits
// `client`; null when none.  *flags_out as select_by_owner_type describes.
const morva_nh* select_by_redist_mask(const morva_pib* client, morva_link head, uint32_t count,
                                      uint32_t* flags_out);

// The first path of the whole list from `head` whose owner has `client_type`.  Paths with
// MORVA_NH_FLAG_NO_SELECT are passed over unseen; every other qualifying path leaves its held bit
// in *flags_out, and the first one without it is selected.
const morva_nh* select_by_owner_type(morva_link head, uint32_t client_type, uint32_t* flags_out);

// Copies the contribution's extended-community and rdinfo values into the record; lengths that
// the record cannot take are logged and skipped.  0 only for a null record or contribution.
int copy_attr_tlvs(const morva_rte_nib* contribution, morva_redist_info* info);

// The fields every answer about a path carries: the route's table and prefix, the path's own
// attributes and its owner's type (0 along a broken chain).
void fill_path_info(uint32_t table_id, const uint8_t* addr, uint32_t length, const morva_nh* nh,
                    morva_redist_info* info);

// The path's owner block and owner; null along a broken chain.
const morva_nib* owner_nib(const morva_nh* nh);
const morva_pib* owner_pib(const morva_nh* nh);

}  // namespace morva::redist
