#pragma once

// Random trace buffers and registry entries for tests. The arena owns every
// buffer it hands out (addresses stay valid for its lifetime), so the
// borrowed kinds of PolyVariant can point into it.

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "field/binary_field.h"
#include "program/column_type.h"
#include "program/poly_variant.h"

namespace morvat::test {

class SourceArena {
 public:
  explicit SourceArena(uint64_t seed) : rng_(seed) {}
  SourceArena(const SourceArena&) = delete;
  SourceArena& operator=(const SourceArena&) = delete;

  uint64_t word() { return rng_(); }
  uint64_t below(uint64_t bound) { return bound == 0 ? 0 : rng_() % bound; }
  B256 element();
  std::vector<B256> elements(size_t n);

  // `rows` random cells of type t. Bit cells are random bytes 0 .. 3, so the
  // readers' rule (non-zero is one) is exercised.
  ColumnSlice column(ColumnType t, uint64_t rows);
  const B256* ext(uint64_t rows);
  const uint64_t* index(uint64_t count, uint64_t bound);

  // One entry of every one of the 43 registry kinds over 2^num_vars rows,
  // then LinearCombinations over earlier entries (one of them nesting
  // another).
  std::vector<PolyVariant> every_kind(uint64_t num_vars);

  // `count` PackedBit (or PackedBitNext) entries over one fresh column of
  // the width, reading distinct random coordinates.
  std::vector<PolyVariant> packed_group(ColumnType width, uint64_t num_vars, unsigned count, bool next);

 private:
  std::mt19937_64 rng_;
  std::deque<std::vector<uint8_t>> bytes_;
  std::deque<std::vector<B256>> ext_;
  std::deque<std::vector<uint64_t>> index_;
};

}  // namespace morvat::test
