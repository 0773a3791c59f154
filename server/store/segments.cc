// Creating and removing a VDC's segments, the write lock and record allocation.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/shm/segment_settings.h"
#include "platform/shm/shm.h"
#include "platform/sys/settings.h"
#include "store/platform_owner.h"
#include "store/store.h"

namespace morva::store {
namespace {

constexpr uint64_t kMaxGrowthStep = 64u << 20;

uintptr_t after_root(morva_shm_handle handle, uint32_t root_size) {
  return reinterpret_cast<uintptr_t>(morva_shm_base(handle)) + root_size;
}

}  // namespace

Store::~Store() {
  destroy();
}

bool Store::create(const StoreConfig& config) {
  if (created()) {
    errno = EEXIST;
    return false;
  }
  vdc_ = platform::vdc_number();
  set_max_best_paths(config.max_best_paths);
  rundir_ = platform::runtime_dir();
  // The RIB belongs in memory: on a disk filesystem every page the server writes goes to disk.
  if (!platform::segment_filesystem_acceptable()) return false;
  if (!create_segments(config)) {
    const int saved = errno;
    destroy();
    errno = saved;
    return false;
  }
  return true;
}

bool Store::create_segments(const StoreConfig& config) {
  if (!owner::segment_create(MORVA_SHM_MAIN_NAME, config.main_initial_size, &main_) ||
      !owner::segment_create(MORVA_SHM_NOTIFY_NAME, config.notify_size, &notify_) ||
      !owner::segment_create(MORVA_SHM_PIB_NAME, config.pib_size, &pib_)) {
    return false;
  }
  if (config.lock != nullptr) {
    lock_ = config.lock;
  } else {
    lock_ = owner::lock_create();
    if (lock_ == nullptr) return false;
    lock_created_ = true;
  }

  WriteGuard guard(*this);
  if (!guard.held()) return false;
  morva_shm_root* root = main_root();
  std::memset(root, 0, sizeof *root);
  owner::avl_init(&root->tib_tree_head, MORVA_TIB_RAVL_LINKS_OFFSET);
  std::memset(pib_root(), 0, sizeof(morva_pib_root));
  main_alloc_.init(after_root(main_, sizeof(morva_shm_root)), owner::segment_end(main_),
                   &Store::grow_main_thunk, this);
  pib_alloc_.init(after_root(pib_, sizeof(morva_pib_root)), owner::segment_end(pib_), nullptr,
                  nullptr);
  return true;
}

void Store::destroy() {
  if (lock_created_) owner::lock_remove(lock_);
  lock_ = nullptr;
  lock_created_ = false;
  write_depth_ = 0;
  write_held_ = false;
  unheld_paths_ = false;
  main_growth_refused_ = false;
  if (pib_ != nullptr) owner::segment_remove(MORVA_SHM_PIB_NAME, pib_);
  if (notify_ != nullptr) owner::segment_remove(MORVA_SHM_NOTIFY_NAME, notify_);
  if (main_ != nullptr) owner::segment_remove(MORVA_SHM_MAIN_NAME, main_);
  pib_ = notify_ = main_ = nullptr;
  // Made by create() before any segment; goes when empty, whatever create() got to.
  platform::remove_segment_dir();
  main_alloc_.reset();
  pib_alloc_.reset();
  rnh_entries_.clear();
}

morva_shm_root* Store::main_root() const {
  return main_ ? static_cast<morva_shm_root*>(morva_shm_base(main_)) : nullptr;
}

morva_pib_root* Store::pib_root() const {
  return pib_ ? static_cast<morva_pib_root*>(morva_shm_base(pib_)) : nullptr;
}

// Before the segments exist there is nothing to guard, so a guard then counts as held.
Store::WriteGuard::WriteGuard(Store& store) : store_(store) {
  if (store_.write_depth_++ == 0) {
    const uint64_t asked = write_lock_clock();
    store_.write_held_ = store_.lock_ == nullptr || owner::write_lock(store_.lock_);
    if (store_.write_held_) store_.note_write_acquired(asked);
  }
}

Store::WriteGuard::~WriteGuard() {
  if (--store_.write_depth_ == 0) {
    if (store_.write_held_) store_.note_write_released();
    if (store_.write_held_ && store_.lock_ != nullptr) owner::write_unlock(store_.lock_);
    store_.write_held_ = false;
  }
}

bool Store::grow_main_thunk(void* self, uintptr_t needed_end, uintptr_t* new_end) {
  return static_cast<Store*>(self)->grow_main(needed_end, new_end);
}

// Grows by doubling, so that a large load grows the segment a few dozen times rather than once
// per record (each growth is one remap in every reader), but by at most kMaxGrowthStep at once:
// a growth reserves its blocks there and then, under the write lock the readers wait for
// (512 MiB take about 140 ms on tmpfs, 64 MiB about 13 ms).  Once a growth has been
// refused (window or filesystem full) only what the record needs is asked for until one
// succeeds again: a refused doubling on a nearly full filesystem reserves and gives back all
// the room left each time, and a full RIB meets it on every record it refuses.
bool Store::grow_main(uintptr_t needed_end, uintptr_t* new_end) {
  const auto base = reinterpret_cast<uintptr_t>(morva_shm_base(main_));
  const uintptr_t end = owner::segment_end(main_);
  const uint64_t used = end - base;
  const uint64_t needed = needed_end - base;
  if (needed > UINT32_MAX) return false;
  uint64_t target = used + std::min<uint64_t>(used, kMaxGrowthStep);
  if (target < needed) target = needed;
  target = (target + 0xFFFF) & ~uint64_t{0xFFFF};
  if (target > UINT32_MAX) target = needed;
  // A window or filesystem too small for the doubling may still hold what this record needs.
  const bool grown = (!main_growth_refused_ && target > needed &&
                      owner::segment_grow(main_, static_cast<uint32_t>(target))) ||
                     owner::segment_grow(main_, static_cast<uint32_t>(needed));
  main_growth_refused_ = !grown;
  if (!grown) return false;
  *new_end = owner::segment_end(main_);
  return *new_end >= needed_end;
}

void* Store::alloc_main(uint32_t bytes) {
  WriteGuard guard(*this);
  if (!guard.held()) return nullptr;
  return main_alloc_.alloc(bytes);
}

void Store::free_main(void* block, uint32_t bytes) {
  WriteGuard guard(*this);
  if (!guard.held()) return;
  main_alloc_.free(block, bytes);
}

void* Store::alloc_pib_segment(uint32_t bytes) {
  return pib_alloc_.alloc(bytes);
}

void Store::set_loadshare(uint8_t mode, uint32_t param) {
  WriteGuard guard(*this);
  if (!guard.held()) return;
  morva_shm_root* root = main_root();
  root->ls_mode = mode;
  root->ls_param = param;
}

}  // namespace morva::store
