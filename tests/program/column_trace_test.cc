/*
 * Exercises column storage and the trace that collects it, in two modes: owned memory, which must
 * be wiped before it is freed, and borrowed memory, which stays with the caller and must not
 * change. The wipe tests register a block's address while it is live, let the trace or column go,
 * then ask the replacement operator delete what it saw. Registration therefore has to come before
 * the release, and the outcome is read after it. The other tests cover size limits, row counts,
 * ownership mismatches and typed access.
 */
#include "program/column_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "field/binary_field.h"
#include "platform/result.h"
#include "tests/support/free_watch.h"

namespace morvat {
namespace {

struct CreateCase {
  uint64_t num_vars;
  const char* error;  // null: success
};

TEST(ColumnTrace, CreateLimits) {
  // The row count is 2^num_vars, so 63 is the largest value whose count fits in a uint64_t. From
  // 2^32 upwards the "too large" message wins over the overflow one, although both conditions
  // hold, which fixes the order of the two checks.
  const CreateCase cases[] = {
      {0, nullptr},
      {63, nullptr},
      {64, "Trace invalid parameters: num_rows overflow"},
      {(uint64_t{1} << 32) - 1, "Trace invalid parameters: num_rows overflow"},
      {uint64_t{1} << 32, "Trace invalid parameters: num_vars too large"},
      {~uint64_t{0}, "Trace invalid parameters: num_vars too large"},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.num_vars);
    for (bool owned : {false, true}) {
      Result<ColumnTrace> t = owned ? ColumnTrace::create_owned(c.num_vars) : ColumnTrace::create(c.num_vars);
      if (c.error) {
        ASSERT_FALSE(t.ok());
        EXPECT_EQ(t.error().kind(), ProverError::Kind::Trace);
        EXPECT_EQ(t.error().message(), c.error);
      } else {
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(t->num_vars(), c.num_vars);
        EXPECT_EQ(t->owned(), owned);
        EXPECT_EQ(t->num_columns(), 0u);
      }
    }
  }
}

TEST(ColumnTrace, AddColumnChecksRowCount) {
  // Three variables give 2^3 = 8 rows, so lengths 7 and 9 test both sides of the limit.
  ColumnTrace t = ColumnTrace::create(3).value();
  std::vector<uint32_t> cells(8, 7);
  EXPECT_TRUE(t.add_column(TraceColumn::borrowed(ColumnType::B32, cells.data(), 8)).ok());
  Status e = t.add_column(TraceColumn::borrowed(ColumnType::B32, cells.data(), 7));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "Trace column length mismatch: expected 8, got 7");
  e = t.add_column(TraceColumn::borrowed(ColumnType::B32, cells.data(), 9));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "Trace column length mismatch: expected 8, got 9");
  // The two rejected columns must leave the list as it was, with just the first column in it.
  ASSERT_EQ(t.num_columns(), 1u);
  EXPECT_EQ(t.column(0).len(), 8u);
  EXPECT_EQ(t.column(0).capacity(), 8u);
  EXPECT_EQ(t.column(0).data(), reinterpret_cast<const uint8_t*>(cells.data()));
  EXPECT_EQ(t.column(0).cells<uint32_t>()[5], 7u);
}

TEST(ColumnTrace, OwnershipMustMatch) {
  ColumnTrace borrowed = ColumnTrace::create(1).value();
  // Two cells match the 2^1 rows, so ownership is the only mismatch. It throws InternalFault,
  // unlike a wrong length, which comes back as a Status.
  EXPECT_THROW((void)borrowed.add_column(TraceColumn::allocate(ColumnType::B8, 2)), InternalFault);
  ColumnTrace owned = ColumnTrace::create_owned(1).value();
  uint8_t cells[2] = {1, 2};
  EXPECT_THROW((void)owned.add_column(TraceColumn::borrowed(ColumnType::B8, cells, 2)), InternalFault);
  TraceColumn view = TraceColumn::borrowed(ColumnType::B8, cells, 2);
  EXPECT_THROW(view.mutable_data(), InternalFault);
}

// The test binary's operator delete reports each watched block: wiped (every
// byte zero when freed), not wiped, or freed without its size. A sanitizer
// build keeps its own operator delete, so the watch is checked first.
class FreeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const void* plain = nullptr;
    {
      // The vector frees its block when this inner scope ends. If the watch is still pending after
      // that, the replacement delete did not run and the outcomes below would mean nothing.
      std::vector<uint64_t> v(16, 7);
      plain = v.data();
      ASSERT_TRUE(test::FreeWatch::watch(plain));
    }
    if (test::FreeWatch::take(plain) == test::FreeWatch::kPending) {
      test::FreeWatch::forget(plain);
      GTEST_SKIP() << "the replacement operator delete is not linked into this build";
    }
  }
  // A failed ASSERT here returns from this helper only; the calling test is marked failed but
  // keeps running.
  static void watch(const void* p) { ASSERT_TRUE(test::FreeWatch::watch(p)); }
  static test::FreeWatch::Outcome outcome(const void* p) { return test::FreeWatch::take(p); }
};

TEST_F(FreeWatchTest, OwnedTraceIsWipedBeforeFree) {
  const ColumnType types[] = {ColumnType::Bit, ColumnType::B8,  ColumnType::B16,
                              ColumnType::B32, ColumnType::B64, ColumnType::B128};
  const uint64_t num_vars = 4, rows = 16;
  std::vector<const void*> blocks;
  const void* list = nullptr;
  {
    ColumnTrace t = ColumnTrace::create_owned(num_vars).value();
    // Grows by 3 for each type, so capacity runs from 16 cells for the first column to 31 for the
    // last.
    uint64_t extra = 0;
    for (ColumnType type : types) {
      // Spare capacity too: the whole allocation must be wiped, not only the rows.
      TraceColumn col = TraceColumn::allocate(type, rows, rows + extra);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(col.data()) % TraceColumn::kAlignment, 0u);
      // Fresh columns are zeroed, so without this non-zero fill a block that was never wiped would
      // still look wiped.
      std::memset(col.mutable_data(), 0xa5, (rows + extra) * cell_bytes(type));
      // The address is taken and watched before the move, because col gives up its buffer to the
      // trace afterwards.
      watch(col.data());
      blocks.push_back(col.data());
      ASSERT_TRUE(t.add_column(std::move(col)).ok());
      // Growth of the list gives up its old block, which must be wiped too.
      if (t.columns().data() != list) {
        list = t.columns().data();
        watch(list);
        blocks.push_back(list);
      }
      extra += 3;
    }
  }
  // Read once the trace is destroyed, which releases the column buffers and the final list block.
  for (const void* b : blocks) EXPECT_EQ(outcome(b), test::FreeWatch::kWiped) << b;
}

TEST_F(FreeWatchTest, RejectedOwnedColumnIsWiped) {
  ColumnTrace t = ColumnTrace::create_owned(2).value();
  TraceColumn col = TraceColumn::allocate(ColumnType::B64, 3);
  // Three 8-byte cells make 24 bytes, the full length of the buffer.
  std::memset(col.mutable_data(), 0xff, 24);
  const void* buffer = col.data();
  watch(buffer);
  Status e = t.add_column(std::move(col));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "Trace column length mismatch: expected 4, got 3");
  // The trace t is still alive here, so the wipe cannot come from its destructor: add_column takes
  // over the column even when it rejects it, and the buffer is gone once the call is done.
  EXPECT_EQ(outcome(buffer), test::FreeWatch::kWiped);
}

TEST_F(FreeWatchTest, BorrowedTraceLeavesCallerMemoryUntouched) {
  std::vector<uint8_t> bits(8), b8(8);
  std::vector<uint16_t> b16(8);
  std::vector<B128> b128(8);
  for (int i = 0; i < 8; ++i) {
    bits[i] = i & 1;
    b8[i] = static_cast<uint8_t>(0x30 + i);
    b16[i] = static_cast<uint16_t>(0xbeef + i);
    b128[i] = {0x1111111111111111ull * (i + 1), ~uint64_t(i)};
  }
  // Copies of the contents to compare with after the trace, its moved-to successor and a rejected
  // column have all been destroyed.
  const auto bits0 = bits;
  const auto b80 = b8;
  const auto b160 = b16;
  const auto b1280 = b128;
  {
    ColumnTrace t = ColumnTrace::create(3).value();
    ASSERT_TRUE(t.add_column(TraceColumn::borrowed(ColumnType::Bit, bits.data(), 8)).ok());
    ASSERT_TRUE(t.add_column(TraceColumn::borrowed(ColumnType::B8, b8.data(), 8)).ok());
    ASSERT_TRUE(t.add_column(TraceColumn::borrowed(ColumnType::B16, b16.data(), 8)).ok());
    ASSERT_TRUE(t.add_column(TraceColumn::borrowed(ColumnType::B128, b128.data(), 8)).ok());
    EXPECT_FALSE(t.add_column(TraceColumn::borrowed(ColumnType::B8, b8.data(), 4)).ok());
    ColumnTrace moved = std::move(t);
    EXPECT_EQ(moved.num_columns(), 4u);
  }
  EXPECT_EQ(bits, bits0);
  EXPECT_EQ(b8, b80);
  EXPECT_EQ(b16, b160);
  EXPECT_EQ(b128, b1280);
}

TEST_F(FreeWatchTest, MovedTraceReleasesOnce) {
  const void* buffer = nullptr;
  {
    ColumnTrace a = ColumnTrace::create_owned(0).value();
    TraceColumn col = TraceColumn::allocate(ColumnType::B32, 1);
    buffer = col.data();
    watch(buffer);
    ASSERT_TRUE(a.add_column(std::move(col)).ok());
    ColumnTrace b = std::move(a);
    ColumnTrace c = ColumnTrace::create_owned(0).value();
    // Covers move assignment onto a live trace, after move construction above. Neither may free
    // the buffer, so the watch is still pending while c holds it.
    c = std::move(b);
    EXPECT_EQ(c.num_columns(), 1u);
    EXPECT_EQ(outcome(buffer), test::FreeWatch::kPending);
  }
  // A second free of the block would be a double free, which the sanitizer
  // builds catch; here it is freed, wiped, once.
  EXPECT_EQ(outcome(buffer), test::FreeWatch::kWiped);
}

TEST(TraceColumn, AllocateZeroedAndTyped) {
  TraceColumn c = TraceColumn::allocate(ColumnType::B16, 5, 9);
  EXPECT_TRUE(c.owned());
  EXPECT_EQ(c.len(), 5u);
  EXPECT_EQ(c.capacity(), 9u);
  // The size counts used cells, 5 * 2 = 10 bytes, and not the capacity, which would give 18.
  EXPECT_EQ(c.size_bytes(), 10u);
  for (uint16_t v : c.cells<uint16_t>()) EXPECT_EQ(v, 0u);
  // The requested cell type must match the column's type; reading 16-bit cells as 32-bit ones is a
  // fault.
  EXPECT_THROW(c.cells<uint32_t>(), InternalFault);
  // A capacity of 2 cannot hold 3 cells.
  EXPECT_THROW(TraceColumn::allocate(ColumnType::B8, 3, 2), InternalFault);
  TraceColumn empty = TraceColumn::allocate(ColumnType::B128, 0);
  EXPECT_EQ(empty.data(), nullptr);
}

}  // namespace
}  // namespace morvat
