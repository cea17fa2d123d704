#pragma once

// The operating system's random source: 32 bytes per proof, from getrandom.
// os_random_bytes is what the driver calls; system_random_bytes is the
// system call itself.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace morvat {

// Fills `out` completely, or returns the source's description of its
// failure (the caller wipes `out` either way).
std::optional<std::string> system_random_bytes(std::span<uint8_t> out);

// The random source of a proof. Defined in a file of its own, apart from
// everything else, so that a test binary may link its own definition in its
// place.
std::optional<std::string> os_random_bytes(std::span<uint8_t> out);

// Called once per proof, with the prove lock held and this thread's in-prove
// flag set, just before the driver runs; does nothing. Defined beside
// os_random_bytes for the same reason.
void prove_session_entered();

}  // namespace morvat
