/*
 * Compares the chunked fill of bus denominators, a constant plus weighted columns and row clocks,
 * with the same sum taken one row at a time. TestColumn owns random cells of one type and supplies
 * both the view that the plan reads and the expected field value, found through the embeddings
 * alone. The other tests tie packed bits to tower coordinates and require a fault when a column is
 * shorter than the run.
 */
#include "bus/denominator_kernel.h"

#include <gtest/gtest.h>

#include <random>

#include "bus/column_value.h"
#include "field/subfield_embedding.h"
#include "field/tower_basis.h"

namespace morvat {
namespace {

B256 rnd(std::mt19937_64& g) { return {{g(), g()}, {g(), g()}}; }

// Cells of every column type, and the value each row stands for, computed
// from the embeddings directly.
struct TestColumn {
  ColumnType type;
  std::vector<uint8_t> bytes;
  uint64_t rows;
  TestColumn(ColumnType t, uint64_t n, std::mt19937_64& g) : type(t), bytes(n * cell_bytes(t)), rows(n) {
    for (auto& b : bytes) b = static_cast<uint8_t>(g());
    // Bit cells other than 0 and 1 read as one, as everywhere else.
    if (t == ColumnType::Bit)
      for (auto& b : bytes) b = (b & 3) == 3 ? 0x80 : b & 1;
  }
  // The result points into bytes, so this object must outlive each plan built from it and bytes
  // must not be resized meanwhile.
  PolyVariant column() const { return PolyVariant::column(type, bytes.data(), rows); }
  B256 value(uint64_t r) const {
    const uint8_t* p = bytes.data() + r * cell_bytes(type);
    uint64_t w = 0;
    switch (type) {
      case ColumnType::Bit:
        // Any non-zero byte counts as one. The constructor turns some cells into 0x80, whose low
        // bit is zero, so code that looked at bit 0 alone would differ here.
        return p[0] != 0 ? B256::one() : B256::zero();
      case ColumnType::B8:
        return B256::from_b128(embed_b8_cell(p[0]));
      case ColumnType::B16:
        // memcpy puts no alignment demand on p, and since w starts at zero the cell fills its low
        // bytes on a little-endian machine.
        std::memcpy(&w, p, 2);
        return B256::from_b128(embed_b16_cell(static_cast<uint16_t>(w)));
      case ColumnType::B32:
        std::memcpy(&w, p, 4);
        return B256::from_b128(embed_b32_cell(static_cast<uint32_t>(w)));
      case ColumnType::B64:
        std::memcpy(&w, p, 8);
        return B256::from_b128(embed_b64_cell(w));
      case ColumnType::B128: {
        B128 v;
        std::memcpy(&v, p, 16);
        return B256::from_b128(v);
      }
    }
    return {};
  }
};

TEST(DenominatorKernel, EverySlotKindMatchesTheDefinition) {
  std::mt19937_64 g(11);
  // One row makes the next row wrap onto itself, and 300 is a length that is not a power of two.
  for (uint64_t rows : {uint64_t{1}, uint64_t{8}, uint64_t{300}, uint64_t{1024}}) {
    std::vector<TestColumn> cols;
    // The order matters further down, where cols[1], cols[3] and cols[4] are read as the B8, B32
    // and B64 columns.
    for (ColumnType t : {ColumnType::Bit, ColumnType::B8, ColumnType::B16, ColumnType::B32, ColumnType::B64,
                         ColumnType::B128, ColumnType::B128})
      cols.emplace_back(t, rows, g);
    std::vector<B256> ext(rows), ext_next(rows);
    for (auto& v : ext) v = rnd(g);
    std::vector<PolyVariant> sources;
    for (const auto& c : cols) sources.push_back(c.column());
    sources.push_back(PolyVariant::ext_slice(ext.data(), rows));
    sources.push_back(PolyVariant::ext_slice_next(ext.data(), rows));  // the generic path
    for (uint32_t bit : {0u, 5u, 31u})
      sources.push_back(PolyVariant::packed_bit(ColumnType::B32, bit, cols[3].bytes.data(), rows));
    sources.push_back(PolyVariant::packed_bit(ColumnType::B8, 7, cols[1].bytes.data(), rows));
    sources.push_back(PolyVariant::packed_bit(ColumnType::B64, 63, cols[4].bytes.data(), rows));

    DenominatorPlan plan;
    plan.constant = rnd(g);
    std::vector<B256> coef;
    for (const auto& s : sources) {
      coef.push_back(rnd(g));
      plan.add_column(s, coef.back());
    }
    // Row indices stay below 1024, so byte 1 is non-zero only in the two larger tables and byte 7
    // is zero throughout.
    const RowClockBits clocks[] = {row_index_le_bytes_bits(1), row_index_le_bytes_bits(8),
                                   row_index_le_bytes_bits(3), row_index_byte_bits(0), row_index_byte_bits(1),
                                   row_index_byte_bits(7), row_index_le_bytes_bits(0)};
    std::vector<B256> clock_coef;
    for (const auto& c : clocks) {
      clock_coef.push_back(rnd(g));
      plan.add_row_clock(c, clock_coef.back(), rows);
    }

    std::vector<B256> out(rows);
    fill_denominator_chunk(plan, 0, out);
    for (uint64_t r = 0; r < rows; ++r) {
      B256 want = plan.constant;
      // coef follows the order of sources: the typed columns, then the ext slice, its next-row
      // view, and the packed bits from cols.size() + 2 on.
      for (size_t i = 0; i < cols.size(); ++i) want += coef[i] * cols[i].value(r);
      want += coef[cols.size()] * ext[r];
      want += coef[cols.size() + 1] * ext[(r + 1) % rows];
      for (size_t i = cols.size() + 2; i < sources.size(); ++i) want += coef[i] * poly_value_at(sources[i], r);
      for (size_t i = 0; i < std::size(clocks); ++i)
        want += clock_coef[i] * B256::from_b128(row_index_value(clocks[i].of(r)));
      ASSERT_EQ(out[r], want) << rows << " " << r;
    }
    // A run that starts inside the table reads the same rows.
    if (rows >= 300) {
      std::vector<B256> part(100);
      // Position 0 of this run is row 200, so clocks and columns must go by the table row and not
      // by the place in the output. In the 300-row table the run ends on the last row, where the
      // next-row source wraps to row 0.
      fill_denominator_chunk(plan, 200, part);
      for (size_t i = 0; i < part.size(); ++i) ASSERT_EQ(part[i], out[200 + i]);
    }
  }
}

// The test above takes its expected packed bits from poly_value_at; here they are checked against
// the embedding itself, over all 256 cells and 8 bits.
TEST(DenominatorKernel, PackedBitsAreTowerCoordinates) {
  // Bit j of the tower form of the embedded cell, for every B8 cell.
  for (unsigned x = 0; x < 256; ++x)
    for (uint32_t j = 0; j < 8; ++j)
      ASSERT_EQ(packed_bit_of(ColumnType::B8, x, j), (poly_to_tower(embed_b8_cell(uint8_t(x))).lo >> j) & 1);
}

TEST(DenominatorKernel, ShortColumnIsAFault) {
  std::vector<uint8_t> cells(10);
  DenominatorPlan plan;
  plan.add_column(PolyVariant::column(ColumnType::B8, cells.data(), 10), B256::one());
  // Sixteen rows are asked of a ten-row column. add_column has to accept the column, since the
  // length needed is known only when a run is filled.
  std::vector<B256> out(16);
  EXPECT_THROW(fill_denominator_chunk(plan, 0, out), InternalFault);
}

}  // namespace
}  // namespace morvat
