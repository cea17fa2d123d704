/*
 * Hashes the caller's seed together with fresh system bytes into the 32-byte seed of a proof.
 * hedge_caller_seed gathers both inputs and calls derive_hedged_seed only if the random source
 * succeeded; otherwise the result carries a failure text and no seed.
 */
#include "prover/hedged_seed.h"

#include <cstring>

#include "platform/blake3_hasher.h"
#include "prover/os_random.h"

namespace morvat {

HedgedSeed derive_hedged_seed(std::span<const uint8_t, 32> seed, std::span<const uint8_t, 32> os_bytes) {
  Blake3Hasher hasher;
  // The parts have fixed lengths, 32 + 15 + 32 = 79 bytes, so different inputs never join into the
  // same hash input.
  hasher.update(seed);
  hasher.update(kHedgedSeedLabel.data(), kHedgedSeedLabel.size());
  hasher.update(os_bytes);
  HedgedSeed out;
  Digest digest = hasher.finalize();
  std::memcpy(out.bytes.data(), digest.data(), digest.size());
  secure_wipe_object(digest);
  hasher.wipe();
  return out;
}

namespace {

// Wipes a local buffer on every way out of its scope.
struct WipeOnExit {
  std::array<uint8_t, 32>& bytes;
  ~WipeOnExit() { secure_wipe_object(bytes); }
};

}  // namespace

HedgedSeedResult hedge_caller_seed(const uint8_t* caller_seed) {
  std::array<uint8_t, 32> seed_copy;
  // Declared after its buffer, so it is destroyed first and wipes memory that still exists.
  const WipeOnExit wipe_seed{seed_copy};
  std::memcpy(seed_copy.data(), caller_seed, seed_copy.size());
  std::array<uint8_t, 32> os_bytes{};
  const WipeOnExit wipe_os{os_bytes};
  HedgedSeedResult result;
  if (std::optional<std::string> failure = os_random_bytes(os_bytes))
    result.failure = std::move(*failure);
  else
    result.seed.emplace(derive_hedged_seed(seed_copy, os_bytes));
  return result;
}

}  // namespace morvat
