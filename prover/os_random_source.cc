// Only these two definitions live here (see os_random.h).
#include "prover/os_random.h"

namespace morvat {

std::optional<std::string> os_random_bytes(std::span<uint8_t> out) { return system_random_bytes(out); }

void prove_session_entered() {}

}  // namespace morvat
