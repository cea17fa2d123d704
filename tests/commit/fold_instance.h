#pragma once

// An honest fold instance for the commitment tests: a pool, random units
// (trace cells and mask columns) with their streams, each unit's cells
// lifted into B128, and naive references (the full coset encodings, the
// leaves of a committed group, a group root built level by level).

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "commit/fold_buffers.h"
#include "commit/fold_pool.h"
#include "commit/mask_stream.h"
#include "commit/unit_coset.h"
#include "tests/support/merkle_verifier.h"

namespace morvat::testing {

struct FoldUnits {
  std::vector<std::vector<uint8_t>> cells;  // column 0 of each unit, in the unit's field
  std::vector<MaskStream> streams;
  std::vector<std::vector<B128>> lanes;  // every lane of each unit, lifted

  std::vector<const MaskStream*> stream_ptrs() const {
    std::vector<const MaskStream*> p;
    for (const MaskStream& s : streams) p.push_back(&s);
    return p;
  }
  std::vector<const MaskStream*> group_streams(const FoldGroup& g) const {
    std::vector<const MaskStream*> p;
    for (uint64_t u : g.units) p.push_back(&streams[u]);
    return p;
  }
};

// One stream a unit of the pool, of the unit's variables and field: column 0
// random cells of the field, column 1 (when there is room) a mask column.
inline FoldUnits make_fold_units(const FoldParams& p, uint64_t seed) {
  FoldUnits out;
  std::mt19937_64 g(seed);
  for (size_t i = 0; i < p.units.size(); ++i) {
    const FoldUnit& u = p.units[i];
    const uint64_t lr = std::min(u.log_rows, u.vars);
    const size_t width = u.field == kFieldB32 ? 4 : u.field == kFieldB64 ? 8 : 16;
    std::vector<uint8_t> cells((size_t{1} << lr) * width);
    for (auto& b : cells) b = static_cast<uint8_t>(g());
    out.cells.push_back(std::move(cells));
  }
  for (size_t i = 0; i < p.units.size(); ++i) {
    const FoldUnit& u = p.units[i];
    const uint64_t lr = std::min(u.log_rows, u.vars);
    const uint8_t type = u.field == kFieldB32 ? 3 : u.field == kFieldB64 ? 4 : 5;
    std::vector<StreamColumn> cols = {StreamColumn::column({type, out.cells[i].data(), uint64_t{1} << lr})};
    if (u.vars > lr) cols.push_back(StreamColumn::mask(~uint64_t{i}));
    std::array<uint8_t, 32> key{};
    key[0] = static_cast<uint8_t>(seed + i);
    Result<MaskStream> s = MaskStream::create(u.field, lr, u.vars - lr, key, std::move(cols));
    EXPECT_TRUE(s.ok());
    out.streams.push_back(std::move(s).value());
  }
  for (const MaskStream& s : out.streams) {
    std::vector<B128> lanes(s.num_cells());
    const uint64_t rows = uint64_t{1} << s.log_rows();
    for (uint64_t c = 0; c < (uint64_t{1} << s.log_columns()); ++c)
      EXPECT_TRUE(s.read_unit_rows_b128(c, 0, std::span(lanes).subspan(c * rows, rows)).ok());
    out.lanes.push_back(std::move(lanes));
  }
  return out;
}

// The raw bytes of a unit's whole codeword, coset after coset.
inline std::vector<uint8_t> codeword_bytes(const MaskStream& s, uint64_t a) {
  std::vector<uint8_t> out;
  for (uint64_t coset = 0; coset < (uint64_t{1} << a); ++coset) {
    UnitBuffer b = zeroed_unit_buffer(s);
    EXPECT_TRUE(encode_unit_coset(s, a, coset, b).ok());
    out.insert(out.end(), b.bytes().begin(), b.bytes().end());
  }
  return out;
}

// Leaf L of a committed group: unit by unit, its codeword elements
// [L 2^J, (L + 1) 2^J), then nothing (the caller adds the tag).
inline std::vector<std::vector<uint8_t>> group_leaf_rows(const FoldParams& p, const FoldGroup& g,
                                                         const FoldUnits& units) {
  std::vector<std::vector<uint8_t>> codewords;
  for (uint64_t u : g.units) codewords.push_back(codeword_bytes(units.streams[u], p.log_inv_rate));
  std::vector<std::vector<uint8_t>> rows(uint64_t{1} << g.log_leaves);
  for (uint64_t leaf = 0; leaf < rows.size(); ++leaf) {
    for (size_t k = 0; k < g.units.size(); ++k) {
      const FoldUnit& u = p.units[g.units[k]];
      const size_t w = unit_element_bytes(u.field) << u.leaf_log;
      rows[leaf].insert(rows[leaf].end(), codewords[k].begin() + leaf * w, codewords[k].begin() + (leaf + 1) * w);
    }
  }
  return rows;
}

// The root of leaf rows hashed one by one under the tag, level by level.
inline Node naive_root(const std::vector<std::vector<uint8_t>>& rows, uint8_t tag) {
  std::vector<Node> level;
  for (const auto& r : rows) level.push_back(hash_leaf(r, tag));
  while (level.size() > 1) {
    std::vector<Node> up(level.size() / 2);
    for (size_t j = 0; j < up.size(); ++j) up[j] = hash_node(level[2 * j], level[2 * j + 1]);
    level = std::move(up);
  }
  return level[0];
}

}  // namespace morvat::testing
