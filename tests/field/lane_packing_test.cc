/*
 * Packs columns of cells into 32-, 64- and 128-bit lanes and checks the result in B128, where the
 * widths can be compared. TestColumn owns random bytes and hands out views of them, and cell_image
 * gives the field value expected for a cell. Packed lanes are embedded and compared with the sum
 * of cell images times their position constants. Further tests cover refused input, the typed row
 * readers, the bit matrix transpose and the column ranges of packed bits.
 */
#include "field/lane_packing.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "field/tower_basis.h"
#include "platform/internal_fault.h"

namespace morvat {
namespace {

// One column of random cells of a type code, kept alive with its view.
struct TestColumn {
  uint8_t type = 0;
  std::vector<uint8_t> bytes;
  // The view points into bytes, so the column must outlive it and must not be resized while it is
  // in use.
  ColumnCells cells() const { return {type, bytes.data(), bytes.size() / cell_size()}; }
  size_t cell_size() const {
    // Indexed by type code, with no range check, so type must be below 6. A bit cell takes up a
    // whole byte, as an 8-bit cell does.
    static const size_t sizes[6] = {1, 1, 2, 4, 8, 16};
    return sizes[type];
  }
};

TestColumn random_column(uint8_t type, size_t rows, std::mt19937_64& g) {
  TestColumn c{type, {}};
  c.bytes.resize(rows * c.cell_size());
  // Bit cells must hold 0 or 1, so just the low bit of the draw is kept; the other types may hold
  // any byte pattern.
  for (auto& b : c.bytes) b = static_cast<uint8_t>(type == 0 ? g() & 1 : g());
  return c;
}

// The B128 image of a cell, bit by bit: sum of e(x^k) over its set bits.
B128 cell_image(const TestColumn& c, size_t row) {
  // The multi-byte cases below copy out of this pointer with memcpy, since a byte buffer may not
  // be read directly as a wider integer.
  const uint8_t* p = c.bytes.data() + row * c.cell_size();
  switch (c.type) {
    case 0:
      return {p[0], 0};
    case 1:
      return embed_b8_cell(p[0]);
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return embed_b16_cell(v);
    }
    case 3: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return embed_b32_cell(v);
    }
    case 4: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return embed_b64_cell(v);
    }
    // A 128-bit cell is already an element of B128 and is its own image.
    default: {
      B128 v;
      std::memcpy(&v, p, 16);
      return v;
    }
  }
}

// Pins a few constants as literals, then ties the 32- and 64-bit sets to the one 128-bit table. A
// position below 32 therefore means the same field element in the three widths, which the packing
// test below relies on.
TEST(LanePacking, PositionConstants) {
  EXPECT_EQ(lane_position_b32(0), 1u);
  EXPECT_EQ(lane_position_b32(1), 0x40a46afau);
  EXPECT_EQ(lane_position_b32(2), 0xc4652dfcu);
  EXPECT_EQ(lane_position_b32(31), 0xc7c7a58au);
  EXPECT_EQ(lane_position_b64(0), 1u);
  EXPECT_EQ(lane_position_b64(1), 0x0da5664f2db6075dull);
  EXPECT_EQ(lane_position_b64(2), 0x033ce8beddc8a656ull);
  EXPECT_EQ(lane_position_b128(1), (B128{0xed09ef16e07b94c6ull, 0xb61257cfad572414ull}));
  // c_w(b) embeds to T_b in every width.
  for (uint64_t b = 0; b < 32; ++b) EXPECT_EQ(embed_b32_cell(lane_position_b32(b)), TOWER_TO_POLY[b]) << b;
  for (uint64_t b = 0; b < 64; ++b) EXPECT_EQ(embed_b64_cell(lane_position_b64(b)), TOWER_TO_POLY[b]) << b;
}

// Random terms of every type fit for each width, against the bit-by-bit sum
// of e(cell) T_b; the three widths agree where their terms do.
TEST(LanePacking, AgainstBitByBitPacking) {
  std::mt19937_64 g(1);
  // Enough rows for the largest window: first is at most 299 and n is 1500, so reads end before
  // row 1800.
  const size_t rows = 2600;
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<TestColumn> cols;
    std::vector<uint64_t> positions;
    // Trial 0 has no terms and must give zeros; the others have one to six.
    const int nterms = trial == 0 ? 0 : 1 + static_cast<int>(g() % 6);
    for (int t = 0; t < nterms; ++t) {
      cols.push_back(random_column(static_cast<uint8_t>(g() % 4), rows, g));  // Bit .. B32: all widths take them
      // Positions stay below 32, the limit of the narrowest lane, so the same terms can go to the
      // three packers.
      positions.push_back(g() % 32);
    }
    if (trial == 5) positions.assign(positions.size(), 7);  // equal positions add up
    std::vector<LaneTerm> terms;
    // Views are taken in a second loop, after cols has stopped growing and its columns have
    // settled in place.
    for (size_t t = 0; t < cols.size(); ++t) terms.push_back({cols[t].cells(), positions[t]});
    const uint64_t first = g() % 300;
    const size_t n = 1500;
    std::vector<uint32_t> l32(n);
    std::vector<uint64_t> l64(n);
    std::vector<B128> l128(n);
    ASSERT_TRUE(pack_lane_terms_b32(terms, first, l32).ok());
    ASSERT_TRUE(pack_lane_terms_b64(terms, first, l64).ok());
    ASSERT_TRUE(pack_lane_terms_b128(terms, first, l128).ok());
    for (size_t r = 0; r < n; ++r) {
      B128 want{};
      // Builds the expected sum with the portable product and no packing code. Addition has
      // characteristic two, so two terms with the same cell value and position would cancel out.
      for (size_t t = 0; t < cols.size(); ++t)
        want += detail::b128_mul_portable(cell_image(cols[t], first + r), TOWER_TO_POLY[positions[t]]);
      ASSERT_EQ(l128[r], want) << r;
      ASSERT_EQ(embed_b64_cell(l64[r]), want) << r;
      ASSERT_EQ(embed_b32_cell(l32[r]), want) << r;
    }
  }
  // B64 and B128 columns in the lanes that take them.
  std::vector<TestColumn> wide = {random_column(4, rows, g), random_column(5, rows, g)};
  // Position 63 is the last one a 64-bit lane takes. In the 128-bit lane, 64 is the first position
  // beyond that and 127 the last.
  const std::vector<LaneTerm> t64 = {{wide[0].cells(), 63}};
  const std::vector<LaneTerm> t128 = {{wide[0].cells(), 64}, {wide[1].cells(), 127}};
  std::vector<uint64_t> l64(rows);
  std::vector<B128> l128(rows);
  ASSERT_TRUE(pack_lane_terms_b64(t64, 0, l64).ok());
  ASSERT_TRUE(pack_lane_terms_b128(t128, 0, l128).ok());
  for (size_t r = 0; r < rows; ++r) {
    ASSERT_EQ(embed_b64_cell(l64[r]), detail::b128_mul_portable(cell_image(wide[0], r), TOWER_TO_POLY[63]));
    ASSERT_EQ(l128[r], detail::b128_mul_portable(cell_image(wide[0], r), TOWER_TO_POLY[64]) +
                           detail::b128_mul_portable(cell_image(wide[1], r), TOWER_TO_POLY[127]));
  }
}

// One bit column at each of the 128 positions. After the change of basis, bit b of the tower form
// must be the cell of column b again, so column 70 is read back from bit 6 of the high word.
TEST(LanePacking, BitColumnsGiveTowerCoordinates) {
  std::mt19937_64 g(2);
  const size_t rows = 40;
  std::vector<TestColumn> bits;
  std::vector<LaneTerm> terms;
  for (uint64_t b = 0; b < 128; ++b) bits.push_back(random_column(0, rows, g));
  for (uint64_t b = 0; b < 128; ++b) terms.push_back({bits[b].cells(), b});
  std::vector<B128> lanes(rows);
  ASSERT_TRUE(pack_lane_terms_b128(terms, 0, lanes).ok());
  for (size_t r = 0; r < rows; ++r) {
    const B128 tower = poly_to_tower(lanes[r]);
    for (uint64_t b = 0; b < 128; ++b)
      ASSERT_EQ((b < 64 ? tower.lo >> b : tower.hi >> (b - 64)) & 1, bits[b].bytes[r]) << r << " " << b;
  }
}

TEST(LanePacking, RefusalsLeaveTheOutputAlone) {
  std::mt19937_64 g(3);
  const TestColumn b8 = random_column(1, 16, g), b64 = random_column(4, 16, g), b128 = random_column(5, 16, g);
  std::vector<uint32_t> out(16, 0xabcdef01u);
  // The last position is taken; the width itself is refused even after a
  // valid term, before anything is written.
  const std::vector<LaneTerm> last = {{b8.cells(), 31}};
  EXPECT_TRUE(pack_lane_terms_b32(last, 0, out).ok());
  // The accepted call has overwritten out, so the marker value is put back before the refusal is
  // tested.
  std::fill(out.begin(), out.end(), 0xabcdef01u);
  // The valid term comes first, so a packer that checked and wrote term by term would already have
  // changed out when it met position 32.
  const std::vector<LaneTerm> over = {{b8.cells(), 3}, {b8.cells(), 32}};
  Status s = pack_lane_terms_b32(over, 0, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Invariant violation: ms03");
  EXPECT_EQ(out, std::vector<uint32_t>(16, 0xabcdef01u));
  const std::vector<LaneTerm> over128 = {{b8.cells(), 128}};
  std::vector<B128> o128(16);
  EXPECT_FALSE(pack_lane_terms_b128(over128, 0, o128).ok());
  // Columns wider than the lane.
  const std::vector<LaneTerm> wide32 = {{b64.cells(), 0}};
  s = pack_lane_terms_b32(wide32, 0, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Invariant violation: ms03");
  std::vector<uint64_t> o64(16);
  const std::vector<LaneTerm> wide64 = {{b128.cells(), 0}};
  EXPECT_FALSE(pack_lane_terms_b64(wide64, 0, o64).ok());
  // The same terms that the 64-bit lane has just refused fit into the 128-bit one.
  EXPECT_TRUE(pack_lane_terms_b128(wide64, 0, o128).ok());
  // No terms: zeros; no rows: nothing.
  std::fill(out.begin(), out.end(), 7u);
  EXPECT_TRUE(pack_lane_terms_b32({}, 0, out).ok());
  EXPECT_EQ(out, std::vector<uint32_t>(16, 0u));
  EXPECT_TRUE(pack_lane_terms_b32(last, 0, std::span<uint32_t>()).ok());
  // Rows past the column are a fault of the caller.
  EXPECT_THROW((void)pack_lane_terms_b32(last, 10, out), InternalFault);
}

TEST(LanePacking, TypedReaders) {
  std::mt19937_64 g(4);
  for (uint8_t type = 0; type < 6; ++type) {
    SCOPED_TRACE(static_cast<int>(type));
    const TestColumn c = random_column(type, 50, g);
    std::vector<uint32_t> o32(20);
    std::vector<uint64_t> o64(20, 0x1111);
    // Rows 30 to 49 end exactly at the last of the 50 rows, so the upper bound must be inclusive
    // of it.
    const Status s32 = read_rows_b32(c.cells(), 30, o32);
    const Status s64 = read_rows_b64(c.cells(), 30, o64);
    // A reader accepts a type when its cell fits the lane: codes up to 3 for 32 bits and up to 4
    // for 64 bits.
    EXPECT_EQ(s32.ok(), type <= 3);
    EXPECT_EQ(s64.ok(), type <= 4);
    if (!s64.ok()) {
      EXPECT_EQ(o64, std::vector<uint64_t>(20, 0x1111));  // nothing written
    }
    for (size_t i = 0; i < 20; ++i) {
      if (s32.ok()) {
        ASSERT_EQ(embed_b32_cell(o32[i]), cell_image(c, 30 + i));
      }
      if (s64.ok()) {
        ASSERT_EQ(embed_b64_cell(o64[i]), cell_image(c, 30 + i));
      }
    }
  }
}

TEST(LanePacking, TransposeBitMatrix) {
  std::mt19937_64 g(5);
  std::array<uint64_t, 64> m;
  for (auto& w : m) w = g();
  std::array<uint64_t, 64> t = m;
  transpose_bit_matrix_64(t);
  // Fixes the bit order: bit j of word i trades places with bit i of word j, counting from the
  // least significant bit.
  for (int i = 0; i < 64; ++i)
    for (int j = 0; j < 64; ++j) ASSERT_EQ((t[i] >> j) & 1, (m[j] >> i) & 1) << i << " " << j;
  transpose_bit_matrix_64(t);
  EXPECT_EQ(t, m);
  std::array<uint64_t, 64> row0{};
  // A full row 0 must become a full column 0, so every word ends up as 1. A transpose that counted
  // bits from the top would set bit 63 instead.
  row0[0] = ~uint64_t{0};
  transpose_bit_matrix_64(row0);
  for (uint64_t w : row0) EXPECT_EQ(w, 1u);
}

TEST(LanePacking, PackedBits) {
  const Packed p{256, 2048, 130, 64, 32};
  EXPECT_EQ(p.bits(0), (ColRange{256, 32}));
  // The ranges lie end to end, 32 columns apiece: index 63 starts at 256 + 2016 = 2272 and ends at
  // 2304. Index 64 would start there, past the last range, and must throw.
  EXPECT_EQ(p.bits(63), (ColRange{256 + 63 * 32, 32}));
  EXPECT_THROW((void)p.bits(64), InternalFault);
}

}  // namespace
}  // namespace morvat
