/*
 * Fills buffers from one generator and builds polynomial entries that point into them. Buffers are
 * appended to deques, whose growth at the end leaves earlier elements in place, so pointers handed
 * out before stay good; entries of the borrowed kinds must not outlive the arena. Every draw
 * advances the same generator, so adding or moving one changes the data that follows.
 */
#include "tests/support/random_sources.h"

#include <algorithm>
#include <numeric>

namespace morvat::test {

B256 SourceArena::element() {
  B256 v;
  v.c0 = {rng_(), rng_()};
  v.c1 = {rng_(), rng_()};
  return v;
}

std::vector<B256> SourceArena::elements(size_t n) {
  std::vector<B256> out(n);
  for (auto& e : out) e = element();
  return out;
}

ColumnSlice SourceArena::column(ColumnType t, uint64_t rows) {
  // At least one byte is allocated, so a column of 0 rows still points at a real buffer while its
  // slice reports length 0.
  auto& buf = bytes_.emplace_back(std::max<uint64_t>(1, rows * cell_bytes(t)));
  for (auto& b : buf) b = static_cast<uint8_t>(rng_());
  if (t == ColumnType::Bit)
    for (auto& b : buf) b &= 3;
  return {t, buf.data(), rows};
}

const B256* SourceArena::ext(uint64_t rows) {
  auto& buf = ext_.emplace_back(elements(std::max<uint64_t>(1, rows)));
  return buf.data();
}

const uint64_t* SourceArena::index(uint64_t count, uint64_t bound) {
  auto& buf = index_.emplace_back(std::max<uint64_t>(1, count));
  for (auto& i : buf) i = below(bound);
  return buf.data();
}

std::vector<PolyVariant> SourceArena::every_kind(uint64_t num_vars) {
  const uint64_t rows = uint64_t{1} << num_vars;
  std::vector<PolyVariant> out;
  const ColumnType types[] = {ColumnType::Bit, ColumnType::B8,  ColumnType::B16,
                              ColumnType::B32, ColumnType::B64, ColumnType::B128};
  const ColumnType packed[] = {ColumnType::B8, ColumnType::B16, ColumnType::B32, ColumnType::B64};
  out.push_back(PolyVariant::ext_slice(ext(rows), rows));
  out.push_back(PolyVariant::ext_slice_next(ext(rows), rows));
  out.push_back(PolyVariant::eq(element(), elements(num_vars)));
  for (ColumnType w : packed)
    out.push_back(PolyVariant::packed_bit(w, static_cast<uint32_t>(below(packed_bits(w))), column(w, rows).data, rows));
  out.push_back(PolyVariant::BitSum{{column(ColumnType::Bit, rows), column(ColumnType::Bit, rows),
                                     column(ColumnType::Bit, rows)}});
  out.push_back(PolyVariant::last_row_affine(num_vars, element()));
  for (ColumnType t : types) {
    // The length lies in 1 .. 2 * rows + 3 and also bounds the index, so each gathered row stays
    // inside its column.
    const uint64_t data_len = 1 + below(2 * rows + 3);
    out.push_back(PolyVariant::Gathered{column(t, data_len), index(rows, data_len), rows});
  }
  for (ColumnType t : types) {
    // With 8 rows, stride 2 and offset 1 the buffer gets 8 to 17 cells; the last row reads cell
    // 15, so any length under 16 leaves rows that read zero.
    const uint64_t stride = 1 + below(3), offset = below(5);
    // Short enough that the last rows read past the buffer (and zero).
    const uint64_t buffer_len = std::max<uint64_t>(1, offset + stride * rows - below(stride * rows / 2 + 2));
    out.push_back(PolyVariant::Strided{offset, stride, rows, column(t, buffer_len)});
  }
  for (ColumnType t : types) out.push_back(PolyVariant::Rotated{word(), column(t, rows)});
  for (ColumnType t : types) out.push_back(PolyVariant::column(t, column(t, rows).data, rows));
  for (ColumnType t : types) out.push_back(PolyVariant::column_next(t, column(t, rows).data, rows));
  for (ColumnType w : packed)
    out.push_back(
        PolyVariant::packed_bit_next(w, static_cast<uint32_t>(below(packed_bits(w))), column(w, rows).data, rows));
  const uint64_t base = out.size();
  // The numbers are positions in push order: 0 is the ExtSlice, 5 the B32 PackedBit, 28 the B8
  // Column, 40 the B16 PackedBitNext. A kind inserted earlier shifts them.
  out.push_back(PolyVariant::linear_combination({0, 5, 28, 40}, elements(4)));
  out.push_back(PolyVariant::linear_combination({base, 3, 34}, {B256::one(), element(), element()}));
  // A sum without members, which is zero in every row.
  out.push_back(PolyVariant::linear_combination({}, {}));
  return out;
}

std::vector<PolyVariant> SourceArena::packed_group(ColumnType width, uint64_t num_vars, unsigned count, bool next) {
  const uint64_t rows = uint64_t{1} << num_vars;
  const ColumnSlice col = column(width, rows);
  // Taking a prefix of a shuffled permutation makes the coordinates distinct; a count above
  // packed_bits(width) is cut to that many entries.
  std::vector<uint32_t> bits(packed_bits(width));
  std::iota(bits.begin(), bits.end(), 0);
  std::shuffle(bits.begin(), bits.end(), rng_);
  std::vector<PolyVariant> out;
  for (unsigned i = 0; i < count && i < bits.size(); ++i)
    out.push_back(next ? PolyVariant::packed_bit_next(width, bits[i], col.data, rows)
                       : PolyVariant::packed_bit(width, bits[i], col.data, rows));
  return out;
}

}  // namespace morvat::test
