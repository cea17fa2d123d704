#include "prover/prove_lock.h"

#include "platform/scratch_heap.h"

namespace morvat {

namespace {
thread_local bool in_prove = false;
}  // namespace

bool in_prove_on_this_thread() { return in_prove; }

PoisonMutex<ProveSession::Unit>& ProveSession::lock() {
  // Never destroyed: a host thread may still prove while the process exits.
  static PoisonMutex<Unit>* const mutex = new PoisonMutex<Unit>();
  return *mutex;
}

ProveSession::ProveSession() : guard_(lock().lock()) { in_prove = true; }

// The flag is cleared before the guard member releases the lock. The
// scratch heap's free pages go back with every proof, however it ended.
ProveSession::~ProveSession() {
  scratch_release();
  in_prove = false;
}

}  // namespace morvat
