#pragma once

// A table's LogUp helper columns as they are committed: every helper value
// split into its two B128 halves, h = plane0 + plane1 t, each half a plane of
// the table's rows.

#include <cstdint>
#include <string>
#include <optional>
#include <utility>
#include <vector>

#include "field/binary_field.h"
#include "platform/wiping_vector.h"
#include "program/pair_bus_helpers.h"
#include "program/permutation_check.h"

namespace morvat {

struct HelperColumns {
  // 2 S N values for S slots of N rows: plane j at j N .. (j + 1) N - 1; slot s
  // owns planes 2s (low halves) and 2s + 1 (high halves).
  WipingVector<B128> planes;
  // One per slot, in tower form.
  std::vector<B256> claims;
  // Pair j = (j N, (j + 1) N).
  std::vector<std::pair<uint64_t, uint64_t>> plane_ranges;
};

// Element j weighs plane j of a slot: the B256 whose 32 bytes are zero but
// byte 16 j, which is one (e0 = 1, e1 = t). Defined for j = 0, 1.
B256 plane_basis(uint64_t j);

// The bus id of the slot's first endpoint when the slot is a Lookup one.
std::optional<std::string> cloned_entry_at(const HelperSlot& slot, std::span<const PermutationCheck> endpoints);

}  // namespace morvat
