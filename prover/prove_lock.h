#pragma once

// One proof at a time per process, and no proof inside a proof on one
// thread. The lock is taken after the re-entry check, so a recursive call
// fails at once instead of waiting on a lock its own thread holds.

#include "platform/poison_mutex.h"

namespace morvat {

// Whether this thread is inside morvat_prove (between taking the lock and
// releasing it).
bool in_prove_on_this_thread();

// Holds the process's prove lock and this thread's in-prove flag for its
// scope. A lock that a fault left marked is taken all the same; a session
// unwound by a fault marks it again.
class ProveSession {
 public:
  ProveSession();
  ~ProveSession();
  ProveSession(const ProveSession&) = delete;
  ProveSession& operator=(const ProveSession&) = delete;

 private:
  struct Unit {};
  static PoisonMutex<Unit>& lock();
  PoisonMutex<Unit>::Guard guard_;
};

}  // namespace morvat
