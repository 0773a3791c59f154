// Shared-memory manager: attaches the RIB's named segments at the same fixed address in every
// process.  A result is a failure when its low 16 bits are nonzero (MORVA_SM_FAILED); a failing
// call returns the errno value it sets, and 0 on success.
//
// The descriptor behind a handle is the manager's own; the one binding fact about it is that the
// 32-bit word at byte 188 holds the segment's base address (its root block).
//
// A segment is a file in the VDC's segment directory (segment_settings.h), mapped with MAP_SHARED
// at its fixed window: the main segment at 0x08000000 (a window of the server's choosing, ending at
// 0x58000000 at most), the notify, PIB and lock segments in windows of their own above 0x60000000.
// Every byte of a segment's file is backed by blocks reserved before the segment reaches it, so
// a store into a mapping never faults for want of room.  Clients map read-only, the owner
// read-write.  A client maps the segment's whole window over its file when it attaches, so the
// owner's growth is readable at once: a reader that follows a link into bytes added since its
// last sm_reopen_dynamic finds them mapped.  (Where the process already has something in the
// window, as a statically linked program's heap may be, or its address-space limit leaves no
// room for the window, it maps the file's bytes and maps growth at sm_reopen_dynamic instead.)  Within one process every open of a segment shares one mapping; a writable owner
// mapping also serves the read-only opens.
#pragma once

#include <morva/morva.h>

#include <atomic>
#include <cstdint>

#include "platform/testing/thread_counts.h"

#define MORVA_SM_FAILED(result) (((result)&0xFFFFu) != 0)

extern "C" {

// Size in bytes of the named segment (header included) into *size; `unused` is left alone.
uint32_t sm_get_info(const char* name, uint32_t* unused, uint32_t* size);

// Attach the named segment read-only.  The three trailing arguments are fixed at 0, 1, 17 by the
// library and carry no meaning here.
uint32_t sm_open(const char* name, morva_shm_handle* handle, int arg0, int arg1, int arg2);

// As sm_open, and the mapping may later follow the segment's growth through sm_reopen_dynamic.
uint32_t sm_open_dynamic(const char* name, morva_shm_handle* handle, uint32_t* dyn_ctx, int arg0,
                         int arg1, int arg2);

// Take in the segment's current size (what sm_in_range and sm_get_end answer); a single compare
// when unchanged.
uint32_t sm_reopen_dynamic(morva_shm_handle handle, uint32_t dyn_ctx);

// Drop the handle; the mapping goes when its last handle in this process goes.
uint32_t sm_close(morva_shm_handle handle);

// Success (0) when `length` bytes from `address` lie inside the segment's mapped bytes after its
// header: `address` in [base, end) and `length` <= end - address.
uint32_t sm_in_range(morva_shm_handle handle, const void* address, uint32_t length);

// ---- Owner side (the RIB server and the store) ----

// Create the named segment with `size` usable bytes from its base (rounded up so that the whole
// segment is a multiple of the page size) and map it writable in its window.  A segment of that
// name left behind is removed first: processes still attached to it keep the old file, and the
// new one appears whole.
uint32_t sm_create(const char* name, uint32_t size, morva_shm_handle* handle);

// Extend an owner's segment so that at least `size` bytes are usable from its base; the mapping
// grows in place and other processes see the growth at their next sm_reopen_dynamic.  Never
// shrinks.  ENOSPC when the window cannot hold it.
uint32_t sm_grow(morva_shm_handle handle, uint32_t size);

// Delete the segment's file and close the owner's handle.
uint32_t sm_remove(morva_shm_handle handle);

// Delete a segment's file by name (a leftover of an earlier run); ENOENT when there is none.
uint32_t sm_unlink(const char* name);

// The address just past this process's mapped bytes of the segment into *end.
uint32_t sm_get_end(morva_shm_handle handle, uintptr_t* end);

// Attach the named segment read-write without owning it (the lock segment, which every reader
// writes its own slot into).
uint32_t sm_open_shared(const char* name, morva_shm_handle* handle);

}  // extern "C"

// What tells, without a call, that a dynamic attachment's mapping is current: the segment's
// published size, and a size the mapping has taken in.  The re-mapping hook runs on every lock
// acquisition, so its common case is one load of the segment's header and a compare.  `seen`
// only ever holds a size the mapping reached, so agreement means the mapping is current; a
// `seen` left behind only sends the next acquisition through the call.  Emptied before the
// handle it watches is closed.
struct sm_growth_watch {
  std::atomic<const uint32_t*> published{nullptr};
  std::atomic<uint32_t> seen{0};
};

extern "C" {
// Points the watch at an open dynamic attachment (EINVAL, the watch emptied, otherwise).
uint32_t sm_watch_growth(morva_shm_handle handle, uint32_t dyn_ctx, sm_growth_watch* watch);
}

// The common case of sm_reopen_dynamic, inline: true (and counted as a call) while the watch
// shows the mapping current.  Otherwise the caller takes sm_reopen_dynamic_and_watch.
inline bool sm_growth_watched(const sm_growth_watch& watch) {
  const uint32_t* published = watch.published.load(std::memory_order_relaxed);
  if (published == nullptr ||
      __atomic_load_n(published, __ATOMIC_ACQUIRE) != watch.seen.load(std::memory_order_relaxed))
    return false;
  morva::platform::count_hot(morva::platform::hot_count::shm_reopen);
  return true;
}

extern "C" {
// sm_reopen_dynamic, and a watch of the handle takes in what it mapped.
uint32_t sm_reopen_dynamic_and_watch(morva_shm_handle handle, uint32_t dyn_ctx,
                                     sm_growth_watch* watch);
}

// The segment's base address as the library reads it: the word at byte 188 of the descriptor.
inline void* morva_shm_base(morva_shm_handle handle) {
  uint32_t base;
  __builtin_memcpy(&base, reinterpret_cast<const unsigned char*>(handle) + 188, sizeof base);
  return morva_link_ptr(base);
}

// The segment's header, just before its base.
inline morva_seg_header* morva_shm_header(morva_shm_handle handle) {
  return reinterpret_cast<morva_seg_header*>(static_cast<unsigned char*>(morva_shm_base(handle)) -
                                             MORVA_SEG_HEADER_SIZE);
}

namespace morva::platform {

// The fixed address window of a segment name; false for a name the manager does not know.
struct shm_window {
  uintptr_t start;
  uint32_t size;
};
bool shm_window_of(const char* name, shm_window* window);

}  // namespace morva::platform
