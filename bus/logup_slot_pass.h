#pragma once

// One pass over a table's rows that computes a LogUp helper column: per chunk
// of 4096 rows the denominators of the slot's endpoints, their batch inverse
// (one inversion a chunk, shared by a pair), the multiplicities and the sum of
// a pair, handed to a sink while the chunk is still in cache, and the chunk's
// share of the claim. Every value depends on its own row alone and the claim
// is a sum (or a fold) of per-chunk parts, so neither the chunking nor the
// worker count changes a result.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "bus/denominator_kernel.h"
#include "bus/logup_selectors.h"
#include "platform/result.h"

namespace morvat {

inline constexpr uint64_t kLogUpChunk = 4096;

// One endpoint of the slot: its denominator plan and its selectors.
struct SlotEndpoint {
  const DenominatorPlan* plan = nullptr;
  SelectorReader selector;
  SelectorReader recv_selector;
};

struct SlotPass {
  SlotEndpoint first;
  std::optional<SlotEndpoint> second;
  // Lookup slots: the table's coordinates of the bus point (polynomial form),
  // the claim being the multilinear extension of h there; Permutation slots:
  // none, the claim being the sum of h.
  std::optional<std::vector<B256>> lookup_point;
};

// Receives rows r0 .. r0 + |h| - 1 of the helper column; called from workers,
// each chunk once. It must not start parallel work of its own: the chunk it
// is handed lives in the calling worker's scratch.
using HelperSink = std::function<void(uint64_t r0, std::span<const B256> h)>;

// Runs the pass over `rows` rows (a power of two) and returns the claim in
// polynomial form, before any lookup factor. A zero denominator fails with
// ("LogUp", "denominator (gamma + key) evaluated to zero").
Result<B256> run_slot_pass(const SlotPass& pass, uint64_t rows, const HelperSink& sink);

// v'[k] = v[2k] + p (v[2k + 1] + v[2k]) once per coordinate, in order, on the
// first 2^|point| values; returns the value left.
B256 fold_at_point(std::span<B256> values, std::span<const B256> point);

}  // namespace morvat
