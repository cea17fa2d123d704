/*
 * Computes sumcheck polynomials one row at a time, straight from their definitions. reference_rows
 * calls value for each row, which picks the cell by the entry's kind and lifts it to B256,
 * recursing for linear combinations. Folding, evaluation and the eq table then work on plain
 * vectors, all with coordinate k on bit k of the row index. A read outside a column ends in
 * std::out_of_range through need.
 */
#include "tests/support/reference_sources.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "field/subfield_embedding.h"
#include "field/tower_basis.h"

namespace morvat::test {

namespace {

void need(bool ok, const char* what) {
  if (!ok) throw std::out_of_range(what);
}

uint64_t raw(const ColumnSlice& c, uint64_t i) {
  need(i < c.len, "cell past its column");
  const uint8_t* p = static_cast<const uint8_t*>(c.data) + i * cell_bytes(c.type);
  uint64_t v = 0;
  // Narrow cells fill the first bytes of a zeroed word. A 16-byte cell would be cut to its first 8
  // bytes here, which is why lift copies B128 cells itself and repeats the bounds check.
  std::memcpy(&v, p, std::min<uint64_t>(8, cell_bytes(c.type)));
  return v;
}

B256 lift(const ColumnSlice& c, uint64_t i) {
  switch (c.type) {
    case ColumnType::Bit:
      return raw(c, i) != 0 ? B256::one() : B256::zero();
    case ColumnType::B8:
      return B256::from_b128(embed_b8_cell(static_cast<uint8_t>(raw(c, i))));
    case ColumnType::B16:
      return B256::from_b128(embed_b16_cell(static_cast<uint16_t>(raw(c, i))));
    case ColumnType::B32:
      return B256::from_b128(embed_b32_cell(static_cast<uint32_t>(raw(c, i))));
    case ColumnType::B64:
      return B256::from_b128(embed_b64_cell(raw(c, i)));
    case ColumnType::B128: {
      need(i < c.len, "cell past its column");
      B128 v;
      std::memcpy(&v, static_cast<const uint8_t*>(c.data) + 16 * i, 16);
      return B256::from_b128(v);
    }
  }
  return {};
}

uint64_t cyclic(uint64_t row, uint64_t len) {
  // The check comes before the remainder, which is undefined for length 0. Callers pass t + 1 for
  // the next row, so the last row wraps to row 0.
  need(len != 0, "cyclic source of length 0");
  return row % len;
}

B256 packed(const ColumnSlice& c, uint32_t bit, uint64_t i) {
  return reference_coordinate(static_cast<unsigned>(packed_bits(c.type)), raw(c, i), bit) ? B256::one()
                                                                                            : B256::zero();
}

B256 value(std::span<const PolyVariant> sources, size_t i, uint64_t t) {
  using P = PolyVariant;
  // Recursion ends because a combination's members must not lead back to itself; the arena's
  // combinations name earlier entries.
  const PolyVariant& v = sources[i];
  switch (v.kind()) {
    case P::Kind::ExtSlice: {
      const auto& s = *v.get_if<P::ExtSlice>();
      need(t < s.len, "row past the slice");
      return s.cells[t];
    }
    case P::Kind::ExtSliceNext: {
      const auto& s = *v.get_if<P::ExtSliceNext>();
      return s.cells[cyclic(t + 1, s.len)];
    }
    case P::Kind::Eq: {
      const auto& e = *v.get_if<P::Eq>();
      B256 acc = e.scale;
      // In characteristic 2, 1 - r equals 1 + r. For two coordinates, row 1 gives scale * point[0]
      // * (point[1] + 1).
      for (size_t k = 0; k < e.point.size(); ++k) acc = acc * (((t >> k) & 1) ? e.point[k] : e.point[k] + B256::one());
      return acc;
    }
    case P::Kind::PackedBit: {
      const auto& s = *v.get_if<P::PackedBit>();
      return packed(s.column, s.bit, t);
    }
    case P::Kind::PackedBitNext: {
      const auto& s = *v.get_if<P::PackedBitNext>();
      return packed(s.column, s.bit, cyclic(t + 1, s.column.len));
    }
    case P::Kind::BitSum: {
      B256 acc = B256::zero();
      for (const ColumnSlice& c : v.get_if<P::BitSum>()->columns) {
        need(t < c.len, "row past a BitSum member");
        // Addition in the field is exclusive or, so two non-zero cells cancel to zero and three
        // give one.
        if (static_cast<const uint8_t*>(c.data)[t] != 0) acc = acc + B256::one();
      }
      return acc;
    }
    case P::Kind::LastRowAffine: {
      const auto& s = *v.get_if<P::LastRowAffine>();
      return t + 1 == (uint64_t{1} << s.num_vars) ? s.v + B256::one() : B256::one();
    }
    case P::Kind::Gathered: {
      const auto& s = *v.get_if<P::Gathered>();
      need(t < s.index_len, "row past the index");
      return lift(s.data, s.index[t]);
    }
    case P::Kind::Strided: {
      const auto& s = *v.get_if<P::Strided>();
      // The position is computed in 128 bits, because a wrapped 64-bit product could land inside
      // the buffer and return a cell where zero is due.
      unsigned __int128 e = static_cast<unsigned __int128>(s.stride) * t + s.offset;
      if (e >= s.data.len) return B256::zero();
      return lift(s.data, static_cast<uint64_t>(e));
    }
    case P::Kind::Rotated: {
      const auto& s = *v.get_if<P::Rotated>();
      // The 128-bit sum matters for a random 64-bit offset: with length 3, row 1 and offset 2^64 -
      // 1 the cell is 1, whereas a wrapped sum would pick cell 0.
      return lift(s.data, cyclic(static_cast<uint64_t>((static_cast<unsigned __int128>(t) + s.offset) % s.data.len),
                                 s.data.len));
    }
    case P::Kind::Column:
      return lift(v.get_if<P::Column>()->column, t);
    case P::Kind::ColumnNext: {
      const auto& c = v.get_if<P::ColumnNext>()->column;
      return lift(c, cyclic(t + 1, c.len));
    }
    case P::Kind::LinearCombination: {
      const auto& c = *v.get_if<P::LinearCombination>();
      B256 acc = B256::zero();
      // A coefficient list shorter than the index list throws through at().
      for (size_t k = 0; k < c.indices.size(); ++k) acc = acc + c.coefficients.at(k) * value(sources, c.indices[k], t);
      return acc;
    }
  }
  return {};
}

}  // namespace

unsigned reference_coordinate(unsigned bits, uint64_t cell, unsigned j) {
  B128 image;
  switch (bits) {
    case 8:
      image = embed_b8_cell(static_cast<uint8_t>(cell));
      break;
    case 16:
      image = embed_b16_cell(static_cast<uint16_t>(cell));
      break;
    case 32:
      image = embed_b32_cell(static_cast<uint32_t>(cell));
      break;
    default:
      image = embed_b64_cell(cell);
      break;
  }
  const B128 tower = poly_to_tower(image);
  // Coordinates 0 to 63 come from the low word and 64 to 127 from the high one, so j = 70 reads
  // bit 6 of tower.hi. j must stay below 128.
  return static_cast<unsigned>(((j < 64 ? tower.lo >> j : tower.hi >> (j - 64))) & 1);
}

std::vector<B256> reference_rows(std::span<const PolyVariant> sources, size_t i, uint64_t rows) {
  // value indexes the list directly, so the position is checked once here, before any row is
  // computed.
  need(i < sources.size(), "entry past the list");
  std::vector<B256> out(rows);
  for (uint64_t t = 0; t < rows; ++t) out[t] = value(sources, i, t);
  return out;
}

std::vector<B256> reference_fold(std::span<const B256> values, const B256& r) {
  std::vector<B256> out(values.size() / 2);
  // The challenge binds the lowest bit of the row index: r = 0 keeps the even entries, r = 1 the
  // odd ones.
  for (size_t j = 0; j < out.size(); ++j) out[j] = (B256::one() + r) * values[2 * j] + r * values[2 * j + 1];
  return out;
}

B256 reference_evaluate(std::span<const B256> values, std::span<const B256> point) {
  std::vector<B256> v(values.begin(), values.end());
  // Each step halves the vector, so coordinate 0 meets bit 0 first. Four values need two
  // coordinates; one would leave two values and three would leave none, and both throw.
  for (const B256& r : point) v = reference_fold(v, r);
  need(v.size() == 1, "value count is not 2^|point|");
  return v[0];
}

std::vector<B256> reference_eq_table(std::span<const B256> point) {
  std::vector<B256> out(uint64_t{1} << point.size());
  for (uint64_t t = 0; t < out.size(); ++t) {
    B256 acc = B256::one();
    // The same bit order as the folds: the sum of values[t] * out[t] equals reference_evaluate at
    // this point. An empty point gives the single entry one.
    for (size_t k = 0; k < point.size(); ++k) acc = acc * (((t >> k) & 1) ? point[k] : point[k] + B256::one());
    out[t] = acc;
  }
  return out;
}

}  // namespace morvat::test
