/*
 * Builds streams of mask, slice, plain, packed and zero columns and checks their cells against
 * values computed the slow way. A stream is a grid of 2^log_rows rows by 2^log_columns slots,
 * stored column after column, so cell (c, r) sits at c * rows + r. Mask cells are compared with
 * explicitly encrypted counter blocks, and column reads then serve as the reference for whole
 * fills and evaluations. Slices and column views borrow their cells, so the test data has to
 * outlive the stream.
 */
#include "commit/mask_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "field/dispatch.h"
#include "field/tower_basis.h"
#include "platform/parallel.h"

namespace morvat {
namespace {

std::array<uint8_t, 32> seed_of(uint8_t base) {
  std::array<uint8_t, 32> s;
  for (size_t i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(base + 13 * i);
  return s;
}

// Reports an error with ADD_FAILURE because the ASSERT macros return without a value and so cannot
// be used in a function that returns one.
MaskStream make(uint8_t field, uint64_t lr, uint64_t lc, std::vector<StreamColumn> cols, uint8_t seed = 1) {
  Result<MaskStream> s = MaskStream::create(field, lr, lc, seed_of(seed), std::move(cols));
  if (!s) ADD_FAILURE() << s.error().message();
  return std::move(s).value();
}

// Owns the raw bytes of one column. view() borrows them, so a stream built on a view needs this
// object to stay alive and its bytes unresized.
struct Cells {
  uint8_t type;
  std::vector<uint8_t> bytes;
  ColumnCells view() const {
    // Bytes per cell, indexed by type. A Bit cell (type 0) takes a whole byte, and 8192 bytes of
    // type 3 are 8192 / 4 = 2048 rows.
    static const size_t sizes[6] = {1, 1, 2, 4, 8, 16};
    return {type, bytes.data(), bytes.size() / sizes[type]};
  }
};

Cells random_cells(uint8_t type, size_t rows, std::mt19937_64& g) {
  static const size_t sizes[6] = {1, 1, 2, 4, 8, 16};
  Cells c{type, std::vector<uint8_t>(rows * sizes[type])};
  // Bit cells keep one random bit, so each byte is 0 or 1 and can be compared directly with a
  // lane.
  for (auto& b : c.bytes) b = static_cast<uint8_t>(type == 0 ? g() & 1 : g());
  return c;
}

// The 128-bit cell of (row, id) by encrypting the explicit counter block.
B128 explicit_cell(const MaskStream& s, uint64_t row, uint64_t id) {
  // The row fills bytes 0 to 7 and the id bytes 8 to 15; the block is then encrypted in place.
  uint8_t block[16];
  std::memcpy(block, &row, 8);
  std::memcpy(block + 8, &id, 8);
  aes128_encrypt_blocks(s.cipher(), block, block, 1);
  B128 v;
  std::memcpy(&v, block, 16);
  return v;
}

TEST(MaskStream, MaskCellsAreCounterBlocksCutToTheLane) {
  // A B128 stream is read at three widths here: a mask column can be cut to a narrower lane,
  // unlike a slice. The second id has all 64 bits set, so a truncated id would show.
  const MaskStream s = make(kFieldB128, 5, 1, {StreamColumn::mask(7), StreamColumn::mask(~uint64_t{0})});
  std::vector<uint32_t> c32(32);
  std::vector<uint64_t> c64(32);
  std::vector<B128> c128(32);
  for (uint64_t col : {0u, 1u}) {
    const uint64_t id = col == 0 ? 7 : ~uint64_t{0};
    ASSERT_TRUE(s.read_column_b32(col, 0, c32).ok());
    ASSERT_TRUE(s.read_column_b64(col, 0, c64).ok());
    ASSERT_TRUE(s.read_column_b128(col, 0, c128).ok());
    for (uint64_t r = 0; r < 32; ++r) {
      const B128 want = explicit_cell(s, r, id);
      ASSERT_EQ(c128[r], want);
      ASSERT_EQ(c64[r], want.lo);
      ASSERT_EQ(c32[r], static_cast<uint32_t>(want.lo));
    }
  }
  // Row 5 for three cells equals cells 5 .. 7 of a run of 16 from row 0.
  std::vector<uint32_t> three(3), sixteen(16);
  ASSERT_TRUE(s.read_column_b32(0, 5, three).ok());
  ASSERT_TRUE(s.read_column_b32(0, 0, sixteen).ok());
  EXPECT_EQ(three, std::vector<uint32_t>(sixteen.begin() + 5, sixteen.begin() + 8));
}

TEST(MaskStream, ColumnCountLimit) {
  // Two column bits make four slots. Four columns fill them and a fifth is refused.
  EXPECT_TRUE(MaskStream::create(kFieldB32, 3, 2, seed_of(1), std::vector<StreamColumn>(4)).ok());
  Result<MaskStream> over = MaskStream::create(kFieldB32, 3, 2, seed_of(1), std::vector<StreamColumn>(5));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Invariant violation: ms01");
}

TEST(MaskStream, EmptyAndMissingColumnsReadZero) {
  const MaskStream s = make(kFieldB32, 4, 2, {});
  // Filling with 9 first shows that the zeros are written by the stream: 16 rows by 4 slots is 64
  // cells.
  std::vector<uint32_t> cells(64, 9);
  ASSERT_TRUE(s.fill_b32(cells).ok());
  EXPECT_EQ(cells, std::vector<uint32_t>(64, 0));
  const MaskStream t = make(kFieldB64, 4, 2, {StreamColumn::mask(0)});
  std::vector<uint64_t> past(16, 9);
  // Column 3 is a valid slot, but the stream was given one column, so the slot reads as zeros.
  ASSERT_TRUE(t.read_column_b64(3, 0, past).ok());
  EXPECT_EQ(past, std::vector<uint64_t>(16, 0));
  // One cell: a single chunk.
  const MaskStream one = make(kFieldB32, 0, 0, {StreamColumn::mask(3)});
  std::vector<uint32_t> cell(1);
  ASSERT_TRUE(one.fill_b32(cell).ok());
  EXPECT_EQ(cell[0], static_cast<uint32_t>(explicit_cell(one, 0, 3).lo));
}

TEST(MaskStream, FillRefusesAnotherFieldOrLength) {
  const MaskStream s = make(kFieldB32, 3, 0, {StreamColumn::mask(0)});
  std::vector<uint64_t> wrong_field(8, 5);
  Status a = s.fill_b64(wrong_field);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "Invariant violation: ms02");
  // The refusal comes before any cell is written, so the output still holds its fives.
  EXPECT_EQ(wrong_field, std::vector<uint64_t>(8, 5));
  std::vector<uint32_t> short_out(7);
  // The stream has 8 rows and one slot, and a fill needs exactly that length, so 7 cells are
  // refused.
  EXPECT_FALSE(s.fill_b32(short_out).ok());
}

TEST(MaskStream, TraceSliceAndPackedColumns) {
  std::mt19937_64 g(2);
  const size_t rows = 1 << 11;
  const Cells bits = random_cells(0, rows, g), b8 = random_cells(1, rows, g), b32 = random_cells(3, rows, g),
              b64 = random_cells(4, rows, g);
  std::vector<B128> values(rows);
  for (auto& v : values) v = {g(), g()};
  // Packed: a Bit column at position 0 reproduces its bits as 0/1 lanes.
  const MaskStream p = make(kFieldB32, 11, 0, {StreamColumn::packed({{bits.view(), 0}})});
  std::vector<uint32_t> lanes(rows);
  ASSERT_TRUE(p.fill_b32(lanes).ok());
  for (size_t r = 0; r < rows; ++r) ASSERT_EQ(lanes[r], bits.bytes[r]);
  // A position at the lane width fails before anything is written.
  const MaskStream bad = make(kFieldB32, 11, 0, {StreamColumn::packed({{b8.view(), 3}, {bits.view(), 32}})});
  std::fill(lanes.begin(), lanes.end(), 0x77u);
  Status s = bad.read_column_b32(0, 0, lanes);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Invariant violation: ms03");
  EXPECT_EQ(lanes, std::vector<uint32_t>(rows, 0x77u));
  // A slice reads only into B128 lanes; a B64 column not into B32 lanes.
  const MaskStream sl = make(kFieldB128, 11, 1, {StreamColumn::slice(values), StreamColumn::column(b64.view())});
  std::vector<uint32_t> c32(16);
  EXPECT_EQ(sl.read_column_b32(0, 0, c32).error().message(), "Invariant violation: ms03");
  EXPECT_EQ(sl.read_column_b32(1, 0, c32).error().message(), "Invariant violation: ms03");
  // Two columns of 2048 rows: the slice fills the first half as it is, and the B64 column fills
  // the second half with embedded cells.
  std::vector<B128> unit(2 * rows);
  ASSERT_TRUE(sl.fill_b128(unit).ok());
  for (size_t r = 0; r < rows; ++r) {
    ASSERT_EQ(unit[r], values[r]);
    uint64_t v;
    std::memcpy(&v, &b64.bytes[8 * r], 8);
    ASSERT_EQ(unit[rows + r], embed_b64_cell(v));
  }
  // A packed column of several types in B64 lanes, lifted, is the sum of the
  // embedded cells times the tower basis elements.
  const MaskStream mix = make(kFieldB64, 11, 0,
                              {StreamColumn::packed({{b8.view(), 8}, {bits.view(), 3}, {b32.view(), 32}})});
  // The parts take bits 8 to 15, bit 3 and bits 32 to 63 of a 64-bit lane, so none overlap and
  // their sum is unambiguous.
  std::vector<B128> lifted(rows);
  ASSERT_TRUE(mix.read_unit_rows_b128(0, 0, lifted).ok());
  for (size_t r = 0; r < rows; ++r) {
    uint32_t v32;
    std::memcpy(&v32, &b32.bytes[4 * r], 4);
    // Lifting is linear over the lane's bits, so a part shifted to position p contributes its
    // embedded cell times basis element p. A Bit cell of 0 adds nothing.
    const B128 want = embed_b8_cell(b8.bytes[r]) * TOWER_TO_POLY[8] +
                      (bits.bytes[r] ? TOWER_TO_POLY[3] : B128{}) + embed_b32_cell(v32) * TOWER_TO_POLY[32];
    ASSERT_EQ(lifted[r], want) << r;
  }
}

// A fill is the columns' reads laid end to end, whatever the worker count.
TEST(MaskStream, FillMatchesReadsOnAnyThreadCount) {
  std::mt19937_64 g(3);
  const uint64_t lr = 13, lc = 2;
  const size_t rows = size_t{1} << lr;
  const Cells b16 = random_cells(2, rows, g), bits = random_cells(0, rows, g);
  // Three columns for four slots, so the last 8192 cells are zeros. The Bit part sits at 63, the
  // highest position a B64 lane allows.
  const MaskStream s = make(kFieldB64, lr, lc,
                            {StreamColumn::mask(~uint64_t{1}), StreamColumn::column(b16.view()),
                             StreamColumn::packed({{bits.view(), 63}, {b16.view(), 16}})});
  std::vector<uint64_t> want(rows << lc);
  for (uint64_t c = 0; c < 4; ++c)
    ASSERT_TRUE(s.read_column_b64(c, 0, std::span(want).subspan(c * rows, rows)).ok());
  std::vector<uint64_t> many(rows << lc), one(rows << lc);
  ASSERT_TRUE(s.fill_b64(many).ok());
  auto pool = WorkerPool::create({1, 16u << 20, {}});
  // Running the fill inside a pool of one worker gives the serial result to compare with the
  // default one.
  ASSERT_TRUE(pool->install([&] { return s.fill_b64(one); }).ok());
  EXPECT_EQ(many, want);
  EXPECT_EQ(one, want);
  // The portable kernels give the same cells.
  const KernelLevel saved = kernel_level();
  set_kernel_level(KernelLevel::Portable);
  std::vector<uint64_t> portable(rows << lc);
  ASSERT_TRUE(s.fill_b64(portable).ok());
  set_kernel_level(saved);
  EXPECT_EQ(portable, want);
}

TEST(MaskStream, EvaluateAgainstNaiveSum) {
  std::mt19937_64 g(4);
  for (uint64_t lr : {uint64_t{3}, uint64_t{12}}) {
    for (uint8_t field : {kFieldB32, kFieldB64, kFieldB128}) {
      SCOPED_TRACE(::testing::Message() << "log_rows " << lr << " field " << int(field));
      const uint64_t lc = 2;
      const size_t rows = size_t{1} << lr;
      const Cells b8 = random_cells(1, rows, g);
      // Three of four slots, one of them empty.
      const MaskStream s = make(field, lr, lc, {StreamColumn::mask(5), StreamColumn::zero(), StreamColumn::column(b8.view())});
      std::vector<B256> table(rows << lc);
      for (auto& t : table) t = {{g(), g()}, {g(), g()}};
      std::vector<B128> lanes(rows << lc);
      for (uint64_t c = 0; c < 4; ++c)
        ASSERT_TRUE(s.read_unit_rows_b128(c, 0, std::span(lanes).subspan(c * rows, rows)).ok());
      B256 want{};
      // A lane lies in B128, so it multiplies the two halves of a B256 entry separately. The sum
      // runs over all four slots, including the empty ones.
      for (size_t i = 0; i < table.size(); ++i) want += B256{table[i].c0 * lanes[i], table[i].c1 * lanes[i]};
      Result<B256> got = s.evaluate(table);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want);
      // A single one picks one lane; a zero table gives zero.
      std::vector<B256> unit(table.size());
      // Index rows + 1 is row 1 of the empty column and adds zero, while 2 * rows + 3 is row 3 of
      // the B8 column. With 8 rows these are entries 9 and 19, and the result is lane 19 alone.
      unit[rows + 1] = B256::one();
      unit[2 * rows + 3] = B256::one();
      EXPECT_EQ(*s.evaluate(unit), B256::from_b128(lanes[2 * rows + 3]));
      EXPECT_EQ(*s.evaluate(std::vector<B256>(table.size())), B256{});
      // The lifted mask cell of a narrow field is its narrow cell embedded.
      if (field != kFieldB128) {
        // Entry 2 of the lanes is row 2 of column 0, whose mask id is 5. Narrowing happens before
        // embedding, so the low bits of the B128 cell are taken first.
        const B128 cell = explicit_cell(s, 2, 5);
        EXPECT_EQ(lanes[2], field == kFieldB32 ? embed_b32_cell(static_cast<uint32_t>(cell.lo)) : embed_b64_cell(cell.lo));
      }
      // The table must have one entry for each cell, empty slots included, so one entry fewer is
      // an error.
      table.pop_back();
      Result<B256> short_table = s.evaluate(table);
      ASSERT_FALSE(short_table);
      EXPECT_EQ(short_table.error().message(), "Invariant violation: fo10");
    }
  }
}

TEST(MaskStream, PackColumnsParallel) {
  // Column 0 of the stream lifted into B256; none reads as zeros.
  const MaskStream empty = make(kFieldB32, 11, 0, {});
  // The output covers 1025 of the column's 2048 rows, so a shorter prefix is accepted. Starting
  // from ones shows that an empty stream overwrites them.
  std::vector<B256> cells(1025, B256::one());
  ASSERT_TRUE(pack_columns_parallel(cells, empty).ok());
  EXPECT_EQ(cells, std::vector<B256>(1025));
  const MaskStream s = make(kFieldB64, 11, 0, {StreamColumn::mask(2)});
  ASSERT_TRUE(pack_columns_parallel(cells, s).ok());
  for (size_t r = 0; r < cells.size(); ++r)
    ASSERT_EQ(cells[r], B256::from_b128(embed_b64_cell(explicit_cell(s, r, 2).lo))) << r;
  // An empty output is a success with nothing to write.
  ASSERT_TRUE(pack_columns_parallel({}, s).ok());
}

}  // namespace
}  // namespace morvat
