// The reader bracket: every function of the library that reads shared memory runs its reads
// between morva_reader_enter() and morva_reader_leave(), or inside a morva::reader_bracket.
//
// While morva_clt.no_lock is set the bracket touches nothing.  Otherwise it takes the process's
// cross-process read lock, and the platform runs the re-mapping hook inside that acquisition, so
// the main segment is mapped as far as the server has grown it before the first read.  The
// platform's answers are ignored on purpose: the reads go ahead whether or not the lock was
// granted, and the release is attempted even after a refused acquire, which keeps a bracket
// balanced with whatever the platform counted.  no_lock is tested again on the way out.  A
// refusal is logged: the platform runs the hook on a refused acquisition too, so the reads that
// follow stay inside the mapped segment; they may meet a RIB its dead writer left half changed or
// one that a restarted server no longer writes, and the log line says which.
//
// Brackets nest: a reader that calls another reader takes the lock a second time, which the
// platform lock grants to a thread that already holds it without blocking.  Both ends are the
// platform's inline forms, so a nested bracket, and an outermost one of a thread that has read
// before, stay a few instructions in the caller.
#pragma once

#include <morva/morva.h>

#include <cerrno>

#include "platform/lock/rwlock_holds.h"

// Logs why the platform refused an acquisition or a release (errno as it left it): once per
// reason and start-up, an eviction every time.  Leaves errno as it found it.
void morva_note_lock_refusal(int error);

inline void morva_reader_enter() {
  if (!morva_clt.no_lock && !tsp_lock_acquire_rdlock_fast(morva_clt.lock)) [[unlikely]]
    morva_note_lock_refusal(errno);
}

inline void morva_reader_leave() {
  if (!morva_clt.no_lock && !tsp_lock_release_rdlock_fast(morva_clt.lock)) [[unlikely]]
    morva_note_lock_refusal(errno);
}

namespace morva {

// Scoped form of the bracket: enters on construction, leaves on destruction.
class reader_bracket {
 public:
  reader_bracket() { morva_reader_enter(); }
  ~reader_bracket() { morva_reader_leave(); }
  reader_bracket(const reader_bracket&) = delete;
  reader_bracket& operator=(const reader_bracket&) = delete;
};

}  // namespace morva
