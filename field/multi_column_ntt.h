#pragma once

// The group pass of the parallel B256 additive NTT: up to five consecutive
// layers [bottom, top) applied in one sweep over memory. Seen from the group a
// top block of 2^top elements is a matrix of R = 2^(top - bottom) rows by
// 2^bottom columns whose columns are independent R-point transforms; bundles of
// up to 16 columns are gathered into a 16 KiB buffer and run there. The result
// equals that of the same layers applied one after another by
// `AdditiveNtt::layer_pass`.

#include <cstddef>
#include <cstdint>
#include <span>

#include "field/binary_field.h"

namespace morvat {

class AdditiveNtt;
struct NttOffsets;

struct LayerGroup {
  uint64_t bottom = 0;  // lowest layer of the group
  uint64_t top = 0;     // one above the highest; top - bottom is 1 .. 5
  uint8_t forward = 1;  // 1: forward butterflies, top layer first; 0: inverse, bottom first
};

struct GroupContext {
  const NttOffsets& offsets;
  uint32_t log_n;
  const AdditiveNtt& ntt;
};

// One row of a top block: 2^bottom elements (fewer after column splits).
struct GroupRow {
  B256* data = nullptr;
  size_t length = 0;
};

inline constexpr size_t kGroupMaxLayers = 5;
inline constexpr size_t kGroupMaxRows = size_t{1} << kGroupMaxLayers;
inline constexpr size_t kGroupTwiddleSlots = 32;
inline constexpr size_t kGroupColumns = 16;
inline constexpr size_t kGroupBufferElements = kGroupMaxRows * kGroupColumns;  // 16 KiB

// The group over data[0, len), whose first top block has global index
// first_top_block. Halves of at least one top block each run in parallel while
// the budget lasts.
void group_pass(const LayerGroup& group, B256* data, size_t len, uint64_t first_top_block, size_t budget,
                const GroupContext& ctx);

// One top block given as its rows; column halves run in parallel while rows
// hold more than 31 elements and the budget lasts. twiddles: the group's 32
// slots in heap order (level k, block j at slot 2^k - 1 + j).
void group_split_columns(const LayerGroup& group, std::span<const GroupRow> rows, const B256* twiddles,
                         size_t budget, const GroupContext& ctx);

// The rows' columns in runs of min(16, row length) through the gather buffer.
void group_chunk(const LayerGroup& group, std::span<const GroupRow> rows, size_t num_rows, const B256* twiddles,
                 const GroupContext& ctx);

// The group's levels on a row-major buffer of count = R x C elements.
void group_butterflies(const LayerGroup& group, B256* buffer, size_t count, size_t columns, const B256* twiddles,
                       const GroupContext& ctx);

}  // namespace morvat
