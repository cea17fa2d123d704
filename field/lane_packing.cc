/*
 * Sums typed column cells into packed lanes, with one templated loop serving the three lane
 * widths. The pack entry points at the end only choose a lane type; LaneOps then supplies that
 * type's position constants, product and reader. Data goes chunk by chunk from the column bytes
 * through a reader into a scratch array, is scaled by the position constant and is XORed into the
 * output. Bit columns skip the reader and the product. The functions keep no state between calls,
 * and the transpose and the two range accessors stand apart from this path.
 */
#include "field/lane_packing.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "field/tower_basis.h"
#include "platform/internal_fault.h"

namespace morvat {
namespace {

// At this size the scratch array in pack takes 4, 8 or 16 KiB of stack, depending on the lane
// type.
constexpr size_t kChunk = 1024;

// The first test catches a sum that wraps: row 2^64 - 1 plus 2 gives 1, which the second test
// alone would accept. Zero rows starting exactly at the column's end pass.
void check_rows(const ColumnCells& column, uint64_t first_row, uint64_t n, const char* who) {
  if (first_row + n < first_row || first_row + n > column.rows)
    internal_fault(std::string(who) + ": rows " + std::to_string(first_row) + " + " + std::to_string(n) +
                   " run past a column of " + std::to_string(column.rows));
}

// Declared without a body, so pack compiles only for the lane types specialized below.
template <class Lane>
struct LaneOps;

template <>
struct LaneOps<uint32_t> {
  static constexpr uint64_t kWidth = 32;
  // Indexes the table unchecked; pack has already compared every position with kWidth.
  static uint32_t position(uint64_t b) { return TOWER_TO_B32[b]; }
  // The raw words are wrapped in the field type because this is a field product, not an integer
  // one.
  static uint32_t mul(uint32_t a, uint32_t b) { return (B32{a} * B32{b}).v; }
  static Status read(const ColumnCells& c, uint64_t row, std::span<uint32_t> out) {
    return read_rows_b32(c, row, out);
  }
};

template <>
struct LaneOps<uint64_t> {
  static constexpr uint64_t kWidth = 64;
  static uint64_t position(uint64_t b) { return TOWER_TO_B64[b]; }
  static uint64_t mul(uint64_t a, uint64_t b) { return (B64{a} * B64{b}).v; }
  static Status read(const ColumnCells& c, uint64_t row, std::span<uint64_t> out) {
    return read_rows_b64(c, row, out);
  }
};

template <>
struct LaneOps<B128> {
  static constexpr uint64_t kWidth = 128;
  static B128 position(uint64_t b) { return TOWER_TO_POLY[b]; }
  static B128 mul(B128 a, B128 b) { return a * b; }
  static Status read(const ColumnCells& c, uint64_t row, std::span<B128> out) {
    embed_column_into_b128(c, row, out);
    // No status comes back from this reader, so for B128 lanes pack returns an error only for a
    // bad position.
    return {};
  }
};

inline uint32_t lane_and(uint32_t c, uint8_t bit) { return c & (0u - (bit & 1u)); }
// The zero must be 64 bits wide: a 32-bit 0 - 1 would widen to 0x00000000ffffffff and drop the
// upper half of c.
inline uint64_t lane_and(uint64_t c, uint8_t bit) { return c & (uint64_t{0} - (bit & 1u)); }
inline B128 lane_and(B128 c, uint8_t bit) {
  const uint64_t m = uint64_t{0} - (bit & 1u);
  return {c.lo & m, c.hi & m};
}
inline void lane_xor(uint32_t& a, uint32_t b) { a ^= b; }
inline void lane_xor(uint64_t& a, uint64_t b) { a ^= b; }
inline void lane_xor(B128& a, B128 b) { a += b; }
inline bool is_one(uint32_t c) { return c == 1; }
inline bool is_one(uint64_t c) { return c == 1; }
inline bool is_one(B128 c) { return c == B128::one(); }

template <class Lane>
Status pack(std::span<const LaneTerm> terms, uint64_t first_row, std::span<Lane> out) {
  using Ops = LaneOps<Lane>;
  // Runs before the empty-output return, so a bad position is reported even when no rows are asked
  // for.
  for (const LaneTerm& t : terms)
    if (t.position >= Ops::kWidth) return ProverError::invariant("ms03");
  if (out.empty()) return {};
  alignas(64) Lane scratch[kChunk];
  for (size_t lo = 0; lo < out.size(); lo += kChunk) {
    const size_t n = std::min(kChunk, out.size() - lo);
    const uint64_t row = first_row + lo;
    std::span<Lane> lanes = out.subspan(lo, n);
    // Terms are accumulated by XOR, so old contents must go first; with no terms the lanes come
    // out zero.
    std::fill(lanes.begin(), lanes.end(), Lane{});
    for (const LaneTerm& t : terms) {
      const Lane c = Ops::position(t.position);
      // This branch bypasses Ops::read and therefore does its own row check.
      if (t.column.type_code == 0) {
        // A bit cell adds c or nothing, through a mask rather than a branch.
        check_rows(t.column, row, n, "pack_lane_terms");
        const uint8_t* bits = t.column.data + row;
        for (size_t r = 0; r < n; ++r) lane_xor(lanes[r], lane_and(c, bits[r]));
        continue;
      }
      Status read = Ops::read(t.column, row, {scratch, n});
      // For 32 and 64 bit lanes the reader refuses by column type alone, so a refusal comes in the
      // first chunk and later lanes stay untouched.
      if (!read.ok()) return read;
      if (is_one(c)) {
        for (size_t r = 0; r < n; ++r) lane_xor(lanes[r], scratch[r]);
      } else {
        for (size_t r = 0; r < n; ++r) lane_xor(lanes[r], Ops::mul(scratch[r], c));
      }
    }
  }
  return {};
}

}  // namespace

Status read_rows_b32(const ColumnCells& column, uint64_t first_row, std::span<uint32_t> out) {
  if (column.type_code > 3) return ProverError::invariant("ms03");
  const uint64_t n = out.size();
  check_rows(column, first_row, n, "read_rows_b32");
  const uint8_t* d = column.data;
  switch (column.type_code) {
    case 0:
      // The byte is widened as it stands, while lane_and looks at bit 0 alone; the two agree for
      // cells of 0 and 1.
      for (uint64_t i = 0; i < n; ++i) out[i] = d[first_row + i];
      break;
    case 1:
      for (uint64_t i = 0; i < n; ++i) out[i] = lift_b8_into_b32(d[first_row + i]).v;
      break;
    case 2:
      for (uint64_t i = 0; i < n; ++i) {
        uint16_t v;
        // Copied bytewise, since the byte pointer carries no alignment promise for wider cells.
        std::memcpy(&v, d + 2 * (first_row + i), 2);
        out[i] = lift_b16_into_b32(v).v;
      }
      break;
    default:
      // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (n != 0) std::memcpy(out.data(), d + 4 * first_row, 4 * n);
      break;
  }
  return {};
}

Status read_rows_b64(const ColumnCells& column, uint64_t first_row, std::span<uint64_t> out) {
  if (column.type_code > 4) return ProverError::invariant("ms03");
  const uint64_t n = out.size();
  check_rows(column, first_row, n, "read_rows_b64");
  const uint8_t* d = column.data;
  switch (column.type_code) {
    case 0:
      for (uint64_t i = 0; i < n; ++i) out[i] = d[first_row + i];
      break;
    case 1:
      for (uint64_t i = 0; i < n; ++i) out[i] = lift_b8_into_b64(d[first_row + i]).v;
      break;
    case 2:
      for (uint64_t i = 0; i < n; ++i) {
        uint16_t v;
        std::memcpy(&v, d + 2 * (first_row + i), 2);
        out[i] = lift_b16_into_b64(v).v;
      }
      break;
    case 3:
      for (uint64_t i = 0; i < n; ++i) {
        uint32_t v;
        std::memcpy(&v, d + 4 * (first_row + i), 4);
        out[i] = embed_b32_into_b64(v).v;
      }
      break;
    default:
      // Only type code 4 gets here, as larger codes were refused above.
      if (n != 0) std::memcpy(out.data(), d + 8 * first_row, 8 * n);
      break;
  }
  return {};
}

Status pack_lane_terms_b32(std::span<const LaneTerm> terms, uint64_t first_row, std::span<uint32_t> out) {
  return pack<uint32_t>(terms, first_row, out);
}
Status pack_lane_terms_b64(std::span<const LaneTerm> terms, uint64_t first_row, std::span<uint64_t> out) {
  return pack<uint64_t>(terms, first_row, out);
}
Status pack_lane_terms_b128(std::span<const LaneTerm> terms, uint64_t first_row, std::span<B128> out) {
  return pack<B128>(terms, first_row, out);
}

uint32_t lane_position_b32(uint64_t b) {
  check_index(b, 32);
  return TOWER_TO_B32[b];
}
uint64_t lane_position_b64(uint64_t b) {
  check_index(b, 64);
  return TOWER_TO_B64[b];
}
B128 lane_position_b128(uint64_t b) {
  check_index(b, 128);
  return TOWER_TO_POLY[b];
}

// Each step exchanges one bit of the word index with the same bit of the bit index. Bit 5 of word
// 0 moves to bit 1 of word 4 at s = 4, then to bit 0 of word 5 at s = 1.
void transpose_bit_matrix_64(std::span<uint64_t, 64> w) {
  // Each step swaps the off-diagonal s x s blocks of every 2s x 2s block.
  constexpr uint64_t kMask[6] = {0x00000000ffffffffull, 0x0000ffff0000ffffull, 0x00ff00ff00ff00ffull,
                                 0x0f0f0f0f0f0f0f0full, 0x3333333333333333ull, 0x5555555555555555ull};
  unsigned s = 32;
  for (int step = 0; step < 6; ++step, s /= 2) {
    const uint64_t m = kMask[step];
    for (unsigned i = 0; i < 64; ++i) {
      // Only the upper word of each pair is visited; taking i = 63 at s = 32 would reach word 95.
      if ((i & s) != 0) continue;
      // t marks where the two blocks differ, so XORing it into both words swaps them without a
      // temporary copy.
      const uint64_t t = ((w[i] >> s) ^ w[i + s]) & m;
      w[i] ^= t << s;
      w[i + s] ^= t;
    }
  }
}

uint64_t ColRange::at(uint64_t i) const {
  // An empty range refuses every index, including 0.
  if (i >= len) internal_fault("ColRange::at out of range");
  return start + i;
}

ColRange Packed::bits(uint64_t i) const {
  if (i >= count) internal_fault("Packed::bits out of range");
  // With bit_start 100 and 32 bits per column, column 2 gets start 164 and length 32.
  return {bit_start + i * bits_per_column, bits_per_column};
}

}  // namespace morvat
