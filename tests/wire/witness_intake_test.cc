/*
 * Checks how column descriptors supplied by a caller become ColumnTrace views, and which status
 * and message a bad descriptor yields. Pointers come from an arena of known alignment, so the
 * offset alone decides whether a column is acceptable. Several inputs break two rules at once,
 * which pins the order of the checks: null data, row count, column type, alignment. The chiplet
 * tests run the same intake over a list of column sets, where the first failure ends the work.
 */
#include "wire/witness_intake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "morvat_prover.h"

namespace morvat::wire {
namespace {

// A 64-byte aligned arena; columns point into it at chosen offsets, so that
// a misaligned pointer is a real buffer shifted by a few bytes.
struct Arena {
  // With a 64-byte aligned base, an offset and its address leave the same remainder for the
  // alignments tested. Offset 40 is 8 mod 16, so it suits B64 but not B128.
  alignas(64) uint8_t bytes[4096];
  Arena() {
    // Neighbouring bytes differ, because 7 is odd and the pattern repeats after 256 steps. A stray
    // write is therefore likely to show in a later memcmp.
    for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  const uint8_t* at(size_t offset) const { return bytes + offset; }
};

// table_rows is passed separately from the row count inside each descriptor, so a case can make
// the two disagree.
struct StatusCase {
  const char* what;
  std::vector<morvat_column> columns;
  uint64_t table_rows;
  IntakeStatus status;
  const char* message;
};

TEST(IngestWitness, StatusesAndMessagesInCheckOrder) {
  static const Arena arena;
  const uint8_t* aligned = arena.at(0);
  const StatusCase cases[] = {
      {"row count zero", {}, 0, IntakeStatus::Argument, "num_rows must be a non-zero power of two"},
      {"row count three", {{MORVAT_COL_B8, 3, aligned}}, 3, IntakeStatus::Argument,
       "num_rows must be a non-zero power of two"},
      {"null data", {{MORVAT_COL_B8, 8, nullptr}}, 8, IntakeStatus::Argument, "column 0: data pointer is null"},
      // The null check comes before the row count.
      {"null data, wrong rows", {{MORVAT_COL_B8, 5, nullptr}}, 8, IntakeStatus::Argument,
       "column 0: data pointer is null"},
      {"wrong rows", {{MORVAT_COL_B8, 8, aligned}, {MORVAT_COL_B8, 4, aligned}}, 8, IntakeStatus::RowCount,
       "column 1: num_rows 4 != table num_rows 8"},
      // The row count comes before the alignment.
      {"misaligned B32, wrong rows", {{MORVAT_COL_B32, 16, arena.at(2)}}, 8, IntakeStatus::RowCount,
       "column 0: num_rows 16 != table num_rows 8"},
      {"type 6", {{6, 8, aligned}}, 8, IntakeStatus::ColumnType, "column 0: unknown col_type 6"},
      // The type comes before the alignment.
      {"type 9, misaligned", {{9, 8, arena.at(1)}}, 8, IntakeStatus::ColumnType, "column 0: unknown col_type 9"},
      {"type 255", {{MORVAT_COL_BIT, 8, aligned}, {255, 8, aligned}}, 8, IntakeStatus::ColumnType,
       "column 1: unknown col_type 255"},
      {"B16 at an odd address", {{MORVAT_COL_B16, 8, arena.at(1)}}, 8, IntakeStatus::Alignment,
       "column 0: pointer not aligned to 2 bytes"},
      {"B32 at 2 mod 4", {{MORVAT_COL_B32, 8, arena.at(2)}}, 8, IntakeStatus::Alignment,
       "column 0: pointer not aligned to 4 bytes"},
      {"B64 at 4 mod 8", {{MORVAT_COL_B64, 8, arena.at(4)}}, 8, IntakeStatus::Alignment,
       "column 0: pointer not aligned to 8 bytes"},
      {"B128 at 8 mod 16", {{MORVAT_COL_B128, 8, arena.at(16)}, {MORVAT_COL_B128, 8, arena.at(40)}}, 8,
       IntakeStatus::Alignment, "column 1: pointer not aligned to 16 bytes"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.what);
    IntakeResult<ColumnTrace> r = ingest_witness(c.columns.data(), c.columns.size(), c.table_rows);
    // ASSERT stops the test when a case unexpectedly succeeds, before error() is read from a
    // result that has none.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().message, c.message);
  }
}

// The enum is compared by number, so a plain cast is enough to hand a status to a C caller.
TEST(IngestWitness, StatusCodesAreTheCInterfaces) {
  EXPECT_EQ(static_cast<int32_t>(IntakeStatus::Argument), MORVAT_ERR_ARGUMENT);
  EXPECT_EQ(static_cast<int32_t>(IntakeStatus::Alignment), MORVAT_ERR_ALIGNMENT);
  EXPECT_EQ(static_cast<int32_t>(IntakeStatus::RowCount), MORVAT_ERR_ROW_COUNT);
  EXPECT_EQ(static_cast<int32_t>(IntakeStatus::ColumnType), MORVAT_ERR_COLUMN_TYPE);
}

TEST(IngestWitness, ColumnsAreBorrowedInPlace) {
  static const Arena arena;
  // Every type at its smallest accepted alignment; Bit and B8 at odd addresses.
  const std::vector<morvat_column> columns = {
      {MORVAT_COL_BIT, 4, arena.at(1)},   {MORVAT_COL_B8, 4, arena.at(3)},    {MORVAT_COL_B16, 4, arena.at(2)},
      {MORVAT_COL_B32, 4, arena.at(4)},   {MORVAT_COL_B64, 4, arena.at(8)},   {MORVAT_COL_B128, 4, arena.at(16)},
  };
  // The copy is taken before the intake, and the inner block destroys the trace before the
  // comparison, so the memcmp covers destruction as well as construction.
  const Arena before = arena;
  {
    // The Bit column at offset 1 holds the bytes 8, 15, 22 and 29, so success here also shows that
    // intake does not require Bit cells to be 0 or 1.
    IntakeResult<ColumnTrace> r = ingest_witness(columns.data(), columns.size(), 4);
    ASSERT_TRUE(r.ok());
    const ColumnTrace& t = *r;
    EXPECT_FALSE(t.owned());
    EXPECT_EQ(t.num_vars(), 2u);
    ASSERT_EQ(t.num_columns(), columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(column_type_code(t.column(i).col_type()), columns[i].col_type);
      EXPECT_EQ(t.column(i).data(), columns[i].data);
      EXPECT_EQ(t.column(i).len(), 4u);
      // A borrowed column has no spare room: its capacity equals its length.
      EXPECT_EQ(t.column(i).capacity(), 4u);
      EXPECT_FALSE(t.column(i).owned());
    }
  }
  // Dropping the trace neither wrote nor freed the caller's memory.
  EXPECT_EQ(std::memcmp(before.bytes, arena.bytes, sizeof(arena.bytes)), 0);
}

TEST(IngestWitness, NoColumnsGivesAnEmptyTraceOfTheTableRows) {
  // The descriptor type is spelled out because nullptr gives the template nothing to deduce it
  // from.
  IntakeResult<ColumnTrace> r = ingest_witness<morvat_column>(nullptr, 0, 1024);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->num_columns(), 0u);
  EXPECT_EQ(r->num_rows(), 1024u);
  // The largest power of two is a valid row count.
  IntakeResult<ColumnTrace> big = ingest_witness<morvat_column>(nullptr, 0, uint64_t{1} << 63);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->num_vars(), 63u);
}

TEST(IngestChipletWitnesses, InOrderEachWithItsOwnRows) {
  static const Arena arena;
  const morvat_column a[] = {{MORVAT_COL_B32, 8, arena.at(64)}};
  const morvat_column b[] = {{MORVAT_COL_BIT, 2, arena.at(5)}, {MORVAT_COL_B64, 2, arena.at(128)}};
  // An entry is the column pointer, the column count and the row count. The three row counts
  // differ, so traces returned in the wrong order would fail below.
  const morvat_chiplet_witness chiplets[] = {{a, 1, 8}, {nullptr, 0, 16}, {b, 2, 2}};
  IntakeResult<std::vector<ColumnTrace>> r = ingest_chiplet_witnesses(std::span<const morvat_chiplet_witness>(chiplets));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].num_rows(), 8u);
  EXPECT_EQ((*r)[0].column(0).data(), arena.at(64));
  // A null column list with no columns is an empty trace.
  EXPECT_EQ((*r)[1].num_rows(), 16u);
  EXPECT_EQ((*r)[1].num_columns(), 0u);
  EXPECT_EQ((*r)[2].num_rows(), 2u);
  EXPECT_EQ((*r)[2].column(1).data(), arena.at(128));
}

TEST(IngestChipletWitnesses, FirstFailureEndsTheIntake) {
  static const Arena arena;
  const morvat_column good[] = {{MORVAT_COL_B8, 4, arena.at(0)}};
  // Column 0 is valid, so the reported index has to be 1; offset 7 is odd and cannot hold 2-byte
  // cells.
  const morvat_column bad[] = {{MORVAT_COL_B8, 4, arena.at(0)}, {MORVAT_COL_B16, 4, arena.at(7)}};
  struct Case {
    const char* what;
    std::vector<morvat_chiplet_witness> chiplets;
    IntakeStatus status;
    const char* message;
  };
  // In the last case the entry after the bad one has a null list with five columns. Testing the
  // lists up front would report that as an Argument error, so the expected Alignment status proves
  // that entries are handled one at a time.
  const Case cases[] = {
      {"null columns", {{good, 1, 4}, {nullptr, 3, 4}}, IntakeStatus::Argument,
       "chiplet_witness[1]: columns pointer is null"},
      // The null list is tested before the row count.
      {"null columns, zero rows", {{nullptr, 1, 0}}, IntakeStatus::Argument,
       "chiplet_witness[0]: columns pointer is null"},
      {"zero rows without columns", {{good, 1, 4}, {nullptr, 0, 0}}, IntakeStatus::Argument,
       "num_rows must be a non-zero power of two"},
      {"bad column", {{good, 1, 4}, {good, 1, 4}, {bad, 2, 4}, {nullptr, 5, 4}}, IntakeStatus::Alignment,
       "column 1: pointer not aligned to 2 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IntakeResult<std::vector<ColumnTrace>> r =
        ingest_chiplet_witnesses(std::span<const morvat_chiplet_witness>(c.chiplets));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace morvat::wire
