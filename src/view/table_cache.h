// The table a thread looked up last, kept per thread, and the table lookup by id built on it,
// inline: every route lookup starts with it, and a lookup's cost is counted in the loads and
// calls that run between one lookup's reads of the tree and the next's.
#pragma once

#include <morva/morva.h>

#include <atomic>
#include <cstdint>

#include "core/lib_priv.h"
#include "core/reader_lock.h"
#include "platform/tree/ravl.h"

// A reader looks up the same table over and over, and the tree walk sits in front of every route
// lookup, so each thread keeps the last table it found by id and the last it found by name.  An
// answer stands while the library has not been started again (a start-up replicates the TIB
// tree's head anew) and the tree's generation has not moved: the store's writer bumps it on
// every insert and remove, under the write lock, and it is read here under the reader lock.
// Initial-exec TLS keeps the access a plain load from the thread pointer.
struct morva_tib_tree_mark {
  uint32_t startup = 0;
  uint32_t generation = 0;
  const uint32_t* generation_word = nullptr;  // in the main segment, while this start-up lasts

  bool current() const {
    return generation_word && startup == morva_startups.load(std::memory_order_relaxed) &&
           generation == __atomic_load_n(generation_word, __ATOMIC_RELAXED);
  }
  // Taken before the tree is asked, so that a change made since shows as a new generation.
  static morva_tib_tree_mark of(const morva_ravl_head* tree) {
    morva_tib_tree_mark mark;
    mark.startup = morva_startups.load(std::memory_order_relaxed);
    mark.generation_word = ravl_generation_word(tree);
    if (mark.generation_word)
      mark.generation = __atomic_load_n(mark.generation_word, __ATOMIC_RELAXED);
    return mark;
  }
};

struct morva_tib_by_id {
  morva_tib_tree_mark mark;
  uint32_t table_id = 0;
  morva_tib* tib = nullptr;
};

extern constinit thread_local morva_tib_by_id morva_last_tib_by_id
    __attribute__((tls_model("initial-exec")));

// The table of that id from the tree, kept as the thread's last.
morva_tib* morva_find_tib_and_keep(const morva_ravl_head* tree, uint32_t table_id);

// The TIB tree while the library is started.  The replica's head refers into the main segment,
// which shut-down detaches, so after morva_api_close there is no tree to ask.
inline const morva_ravl_head* morva_tib_tree() {
  return morva_api ? morva_clt.tib_tree : nullptr;
}

// morva_get_tib_by_tid: under a hold of its own, the thread's last table when it is still the
// answer, else the tree's.  The TIB tree's replica exists only while the library is started.
inline morva_tib* morva_tib_by_tid(uint32_t table_id) {
  const morva_ravl_head* tree = morva_tib_tree();
  if (!tree) return nullptr;
  morva::reader_bracket bracket;
  const morva_tib_by_id& last = morva_last_tib_by_id;
  if (last.tib && last.table_id == table_id && last.mark.current()) [[likely]]
    return last.tib;
  return morva_find_tib_and_keep(tree, table_id);
}
