#pragma once

// Wall time of the pipeline's phases, for the prove benchmark. Kept only in
// builds configured with MORVAT_PHASE_TIMES; elsewhere a mark compiles to
// nothing and the library keeps no clock.

#include <string>
#include <vector>

namespace morvat {

struct PhaseTime {
  std::string name;
  double milliseconds = 0;
};

#ifdef MORVAT_PHASE_TIMES
// Starts the clock of a new proof.
void phase_start();
// The phase that ends here, timed from the previous mark.
void phase_mark(const char* name);
// The last proof's phases in order.
std::vector<PhaseTime> last_phase_times();
#else
inline void phase_start() {}
inline void phase_mark(const char*) {}
#endif

}  // namespace morvat
