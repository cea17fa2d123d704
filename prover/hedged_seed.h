#pragma once

// The hedged seed: the proof's only randomness. It mixes the caller's seed
// with 32 bytes of the operating system's randomness, so a repeated or weak
// caller seed still gives fresh masks. A failed random source ends the call:
// the proof never falls back to the caller's seed alone.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/secure_wipe.h"

namespace morvat {

// The fixed 15-byte domain label of the derivation.
inline constexpr std::string_view kHedgedSeedLabel = "morvat-hedge-v1";
static_assert(kHedgedSeedLabel.size() == 15);

// 32 secret bytes, wiped when dropped.
struct HedgedSeed {
  std::array<uint8_t, 32> bytes{};
  HedgedSeed() = default;
  HedgedSeed(const HedgedSeed&) = default;
  HedgedSeed& operator=(const HedgedSeed&) = default;
  ~HedgedSeed() { secure_wipe_object(bytes); }
  std::span<const uint8_t, 32> span() const { return bytes; }
};

// BLAKE3(seed || kHedgedSeedLabel || os_bytes); the hasher's state and the
// digest's temporary are wiped.
HedgedSeed derive_hedged_seed(std::span<const uint8_t, 32> seed, std::span<const uint8_t, 32> os_bytes);

// The caller's 32 seed bytes copied, 32 bytes of os_random_bytes, and the
// derivation; both local copies are wiped on every path. Failure: the random
// source's description (the C interface prefixes "OS RNG unavailable: ").
struct HedgedSeedResult {
  std::optional<HedgedSeed> seed;
  std::string failure;
};
HedgedSeedResult hedge_caller_seed(const uint8_t* caller_seed);

}  // namespace morvat
