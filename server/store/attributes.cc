// Attribute records: TLVs, a contribution's attribute block, a path's attribute TLV and NHLFE.
#include <cstring>

#include "store/store.h"

namespace morva::store {
namespace {

// Builds and frees variable-length TLV records and attaches them, along with fixed-size NHLFE
// records, to contributions and paths. A TLV from new_tlv() is handed to set_route_attrs() or
// set_path_ext_attr(), which then owns it and frees the one it replaces. A flag bit and its link
// change under the same write guard, so the two agree. The allocator needs the size again on free,
// and for a TLV it comes from the length byte: a length of 6 gives 8 bytes.
uint32_t tlv_size(const morva_tlv* tlv) {
  return 2u + tlv->length;
}

}  // namespace

morva_tlv* Store::new_tlv(uint8_t type, const void* value, uint8_t length) {
  WriteGuard guard(*this);
  if (!guard.held()) return nullptr;
  if (length != 0 && value == nullptr) return nullptr;
  auto* tlv = static_cast<morva_tlv*>(main_alloc_.alloc(2u + length));
  if (tlv == nullptr) return nullptr;
  tlv->type = type;
  tlv->length = length;
  if (length != 0) std::memcpy(tlv->value, value, length);
  return tlv;
}

void Store::free_tlv(morva_tlv* tlv) {
  WriteGuard guard(*this);
  if (!guard.held()) return;
  if (tlv != nullptr) main_alloc_.free(tlv, tlv_size(tlv));
}

bool Store::set_route_attrs(morva_rte_nib* contribution, morva_tlv* extcom, morva_tlv* rdinfo) {
  WriteGuard guard(*this);
  if (!guard.held()) return false;
  if (contribution == nullptr) return false;
  auto* attrs = morva_link_to<morva_rte_attr>(contribution->attrs);
  // Clearing attributes that were never set succeeds without allocating a block.
  if (attrs == nullptr && extcom == nullptr && rdinfo == nullptr) return true;
  if (attrs == nullptr) {
    attrs = static_cast<morva_rte_attr*>(main_alloc_.alloc(sizeof(morva_rte_attr)));
    // Nothing has changed yet, so the contribution is as it was and both TLVs still belong to the
    // caller.
    if (attrs == nullptr) return false;
  }
  // The block owns its TLVs: a replaced one is freed.
  if (attrs->extcom != 0 && attrs->extcom != morva_ptr_link(extcom)) {
    // Skipped when the caller passes the TLV already attached, so one of the two can be replaced
    // while the other is kept.
    free_tlv(morva_link_to<morva_tlv>(attrs->extcom));
  }
  if (attrs->rdinfo != 0 && attrs->rdinfo != morva_ptr_link(rdinfo)) {
    free_tlv(morva_link_to<morva_tlv>(attrs->rdinfo));
  }
  attrs->extcom = morva_ptr_link(extcom);
  attrs->rdinfo = morva_ptr_link(rdinfo);
  contribution->attr_flags &= ~(MORVA_ATTR_FLAG_EXTCOM | MORVA_ATTR_FLAG_RDINFO);
  if (extcom != nullptr) contribution->attr_flags |= MORVA_ATTR_FLAG_EXTCOM;
  if (rdinfo != nullptr) contribution->attr_flags |= MORVA_ATTR_FLAG_RDINFO;
  if (extcom == nullptr && rdinfo == nullptr) {
    contribution->attrs = 0;
    main_alloc_.free(attrs, sizeof *attrs);
  } else {
    contribution->attrs = morva_ptr_link(attrs);
  }
  return true;
}

void Store::set_path_ext_attr(morva_nh* nh, morva_tlv* tlv) {
  WriteGuard guard(*this);
  if (!guard.held()) return;
  if (nh == nullptr) return;
  if (nh->ext_attr != 0 && nh->ext_attr != morva_ptr_link(tlv)) {
    free_tlv(morva_link_to<morva_tlv>(nh->ext_attr));
  }
  nh->ext_attr = morva_ptr_link(tlv);
  if (tlv != nullptr) {
    nh->ext_flags |= MORVA_NH_EXT_FLAG_ATTR;
  } else {
    nh->ext_flags &= ~MORVA_NH_EXT_FLAG_ATTR;
  }
}

bool Store::set_path_nhlfe(morva_nh* nh, const void* bytes, uint32_t length) {
  WriteGuard guard(*this);
  if (!guard.held()) return false;
  if (nh == nullptr) return false;
  auto* rec = morva_link_to<morva_nhlfe_rec>(nh->nhlfe);
  if (bytes == nullptr) {
    if (rec != nullptr) main_alloc_.free(rec, sizeof *rec);
    nh->nhlfe = 0;
    return true;
  }
  // Checked before the allocation, so an oversized value leaves the path's present record alone.
  if (length > sizeof rec->nhlfe) return false;
  if (rec == nullptr) {
    rec = static_cast<morva_nhlfe_rec*>(main_alloc_.alloc(sizeof(morva_nhlfe_rec)));
    if (rec == nullptr) return false;
  }
  // A record is reused in place, so without the zeroing a shorter value would keep the tail of a
  // longer one.
  std::memset(rec->nhlfe, 0, sizeof rec->nhlfe);
  std::memcpy(rec->nhlfe, bytes, length);
  nh->nhlfe = morva_ptr_link(rec);
  return true;
}

}  // namespace morva::store
