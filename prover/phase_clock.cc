/*
 * Times phases against one process-wide clock behind a mutex. phase_start clears the list, and
 * each mark stores the time since the previous one: marks 5 ms and 12 ms after the start record 5
 * and 7.
 */
#include "prover/phase_clock.h"

#ifdef MORVAT_PHASE_TIMES

#include <chrono>
#include <mutex>

namespace morvat {
namespace {

struct Clock {
  std::mutex mutex;
  std::chrono::steady_clock::time_point last;
  std::vector<PhaseTime> phases;
};

Clock& clock() {
  // Never deleted, so it remains usable while other statics are destroyed.
  static Clock* const c = new Clock();
  return *c;
}

}  // namespace

void phase_start() {
  Clock& c = clock();
  std::lock_guard lock(c.mutex);
  c.phases.clear();
  c.last = std::chrono::steady_clock::now();
}

void phase_mark(const char* name) {
  Clock& c = clock();
  std::lock_guard lock(c.mutex);
  const auto now = std::chrono::steady_clock::now();
  c.phases.push_back({name, std::chrono::duration<double, std::milli>(now - c.last).count()});
  c.last = now;
}

std::vector<PhaseTime> last_phase_times() {
  Clock& c = clock();
  std::lock_guard lock(c.mutex);
  return c.phases;
}

}  // namespace morvat

#endif
