// Selection of a route's paths by their owners, and the copy of a contribution's attribute TLVs.
#include "redist/path_select.h"

#include <cstring>

#include "platform/log/syslog.h"
#include "view/record_links.h"

namespace morva::redist {

namespace {

constexpr int kTlvLogLevel = 3;

// Bit c-1 of the 64-bit mask admits client index c; indexes above 32 have no bit.
bool mask_admits(const morva_nib* nib, uint8_t client_index) {
  // This range check must come before the shift: index 0 would make the shift count negative. A
  // path without an owner block is refused here too, so callers can pass the result of owner_nib
  // unchecked.
  if (!nib || client_index < 1 || client_index > MORVA_MAX_CLIENTS) return false;
  // Index 3, for example, shifts the mask right by 2 and tests what was bit 2, the value 0x4.
  return (morva_nib_redist_mask(nib) >> (client_index - 1)) & 1u;
}

// One qualifying candidate: true when it is selected.
bool take_candidate(const morva_nh* nh, uint32_t* flags_out) {
  *flags_out = nh->flags & MORVA_NH_FLAG_HELD;
  // The flags are overwritten for each candidate, not accumulated. A held first path followed by a
  // free second one leaves 0 and selects the second. If every candidate is held, the held bit
  // remains and tells the caller that candidates existed.
  return *flags_out == 0;
}

bool tlv_length_ok(uint8_t length, const uint8_t* allowed, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (allowed[i] == length) return true;
  return false;
}

// Copies one TLV's value when its length is one the record accepts.
void copy_tlv(morva_link link, const char* what, const uint8_t* allowed, size_t n_allowed,
              uint8_t* len_out, uint8_t* value_out) {
  const auto* tlv = morva_link_to<const morva_tlv>(link);
  // Both early returns leave the length and value outputs untouched. copy_attr_tlvs has already
  // zeroed the length, so a TLV that fails here reads as absent.
  if (!tlv) {
    vess_syslog(kTlvLogLevel, "Could not retrieve %s TLV", what);
    return;
  }
  // This list is the sole bound on the memcpy below, so a new entry in it must also fit the
  // destination field in the record.
  if (!tlv_length_ok(tlv->length, allowed, n_allowed)) {
    vess_syslog(kTlvLogLevel, "Retrieved invalid %s length (%d).", what, tlv->length);
    return;
  }
  *len_out = tlv->length;
  std::memcpy(value_out, tlv->value, tlv->length);
}

}  // namespace

const morva_nib* owner_nib(const morva_nh* nh) {
  return morva_link_to<const morva_nib>(nh->nib);
}

const morva_pib* owner_pib(const morva_nh* nh) {
  const morva_nib* nib = owner_nib(nh);
  return nib ? morva_link_to<const morva_pib>(nib->pib) : nullptr;
}

void fill_path_info(uint32_t table_id, const uint8_t* addr, uint32_t length, const morva_nh* nh,
                    morva_redist_info* info) {
  const morva_pib* owner = owner_pib(nh);
  info->table_id = table_id;
  // The full MORVA_IPV6_LEN bytes are copied whatever the prefix length, so addr must point to
  // that many readable bytes.
  std::memcpy(info->prefix, addr, MORVA_IPV6_LEN);
  info->prefix_len = static_cast<uint8_t>(length);
  info->nh_attr = nh->nh_attr;
  info->tag = nh->tag;
  info->metric = nh->metric;
  info->route_type = static_cast<uint8_t>(nh->route_type);
  info->owner_type = owner ? owner->client_type : 0;
}

const morva_nh* select_by_redist_mask(const morva_pib* client, morva_link head, uint32_t count,
                                      uint32_t* flags_out) {
  // These exits do not write *flags_out, and neither does a walk without a qualifying path. The
  // caller therefore has to clear it first, as morva_do_redist_route does.
  if (!client || !flags_out || !head || count == 0) return nullptr;
  const uint8_t index = client->client_index;
  const morva_nh* nh = morva_nh_at(head);
  // Skipped paths use up the count as well: with a count of 2 and a first path that is not
  // admitted, just one more is examined.
  for (uint32_t i = 0; i < count && nh; ++i, nh = morva_nh_at(nh->next)) {
    if (!mask_admits(owner_nib(nh), index)) continue;
    if (nh->flags & MORVA_NH_FLAG_NO_SELECT) continue;
    if (take_candidate(nh, flags_out)) return nh;
  }
  return nullptr;
}

const morva_nh* select_by_owner_type(morva_link head, uint32_t client_type, uint32_t* flags_out) {
  if (!flags_out || !head) return nullptr;
  // No count limits this walk; it ends at a selected path or at the end of the list.
  for (const morva_nh* nh = morva_nh_at(head); nh; nh = morva_nh_at(nh->next)) {
    const morva_pib* owner = owner_pib(nh);
    // A path with a broken owner chain is skipped even when client_type is 0, although
    // fill_path_info reports such an owner as type 0.
    if (!owner || owner->client_type != client_type) continue;
    if (nh->flags & MORVA_NH_FLAG_NO_SELECT) continue;
    if (take_candidate(nh, flags_out)) return nh;
  }
  return nullptr;
}

int copy_attr_tlvs(const morva_rte_nib* contribution, morva_redist_info* info) {
  if (!info) return 0;
  // The lengths are cleared before the contribution is checked, so the record never keeps lengths
  // from an earlier use.
  info->extcom_len = 0;
  info->rdinfo_len = 0;
  if (!contribution) return 0;
  const auto* attrs = morva_link_to<const morva_rte_attr>(contribution->attrs);
  // A contribution without attributes counts as success with both lengths 0.
  if (!attrs) return 1;
  static const uint8_t extcom_lengths[] = {0, 18, 24, 54};
  static const uint8_t rdinfo_lengths[] = {0, 8};
  if (contribution->attr_flags & MORVA_ATTR_FLAG_EXTCOM)
    copy_tlv(attrs->extcom, "extcom", extcom_lengths, sizeof extcom_lengths, &info->extcom_len,
             info->extcom);
  if (contribution->attr_flags & MORVA_ATTR_FLAG_RDINFO)
    copy_tlv(attrs->rdinfo, "rdinfo", rdinfo_lengths, sizeof rdinfo_lengths, &info->rdinfo_len,
             info->rdinfo);
  // A TLV that was missing or had a refused length does not change this result; its length just
  // stays 0.
  return 1;
}

}  // namespace morva::redist
