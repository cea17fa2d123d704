#include "program/column_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "field/binary_field.h"
#include "platform/result.h"

namespace morvat {
namespace {

struct CreateCase {
  uint64_t num_vars;
  const char* error;  // null: success
};

TEST(ColumnTrace, CreateLimits) {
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
  ColumnTrace t = ColumnTrace::create(3).value();
  std::vector<uint32_t> cells(8, 7);
  EXPECT_TRUE(t.add_column(TraceColumn::borrowed(ColumnType::B32, cells.data(), 8)).ok());
  Status e = t.add_column(TraceColumn::borrowed(ColumnType::B32, cells.data(), 7));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "Trace column length mismatch: expected 8, got 7");
  e = t.add_column(TraceColumn::borrowed(ColumnType::B32, cells.data(), 9));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "Trace column length mismatch: expected 8, got 9");
  ASSERT_EQ(t.num_columns(), 1u);
  EXPECT_EQ(t.column(0).len(), 8u);
  EXPECT_EQ(t.column(0).capacity(), 8u);
  EXPECT_EQ(t.column(0).data(), reinterpret_cast<const uint8_t*>(cells.data()));
  EXPECT_EQ(t.column(0).cells<uint32_t>()[5], 7u);
}

TEST(ColumnTrace, OwnershipMustMatch) {
  ColumnTrace borrowed = ColumnTrace::create(1).value();
  EXPECT_THROW((void)borrowed.add_column(TraceColumn::allocate(ColumnType::B8, 2)), InternalFault);
  ColumnTrace owned = ColumnTrace::create_owned(1).value();
  uint8_t cells[2] = {1, 2};
  EXPECT_THROW((void)owned.add_column(TraceColumn::borrowed(ColumnType::B8, cells, 2)), InternalFault);
  TraceColumn view = TraceColumn::borrowed(ColumnType::B8, cells, 2);
  EXPECT_THROW(view.mutable_data(), InternalFault);
}

// Records every release the hook sees: the address, the size, and whether
// every byte was already zero at that moment.
struct ReleaseLog {
  struct Entry {
    const void* data;
    size_t bytes;
    bool all_zero;
  };
  std::vector<Entry> entries;

  static void hook(const void* data, size_t bytes, void* ctx) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bool zero = std::all_of(p, p + bytes, [](uint8_t b) { return b == 0; });
    static_cast<ReleaseLog*>(ctx)->entries.push_back({data, bytes, zero});
  }
};

class ReleaseHookTest : public ::testing::Test {
 protected:
  void SetUp() override { set_trace_release_hook(&ReleaseLog::hook, &log_); }
  void TearDown() override { set_trace_release_hook(nullptr, nullptr); }
  ReleaseLog log_;
};

TEST_F(ReleaseHookTest, OwnedTraceIsWipedBeforeFree) {
  const ColumnType types[] = {ColumnType::Bit, ColumnType::B8,  ColumnType::B16,
                              ColumnType::B32, ColumnType::B64, ColumnType::B128};
  const uint64_t num_vars = 4, rows = 16;
  std::vector<std::pair<const void*, size_t>> buffers;
  const void* list = nullptr;
  size_t list_min_bytes = 0;
  {
    ColumnTrace t = ColumnTrace::create_owned(num_vars).value();
    uint64_t extra = 0;
    for (ColumnType type : types) {
      // Spare capacity too: the whole allocation must be wiped, not only the rows.
      TraceColumn col = TraceColumn::allocate(type, rows, rows + extra);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(col.data()) % TraceColumn::kAlignment, 0u);
      size_t bytes = (rows + extra) * cell_bytes(type);
      std::memset(col.mutable_data(), 0xa5, bytes);
      buffers.push_back({col.data(), bytes});
      ASSERT_TRUE(t.add_column(std::move(col)).ok());
      extra += 3;
    }
    list = t.columns().data();
    list_min_bytes = t.num_columns() * sizeof(TraceColumn);
    // Growth of the list must have wiped the blocks it gave up as well.
    for (const auto& e : log_.entries) EXPECT_TRUE(e.all_zero);
    log_.entries.clear();
  }
  ASSERT_EQ(log_.entries.size(), buffers.size() + 1);
  for (size_t i = 0; i < buffers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log_.entries[i].data, buffers[i].first);
    EXPECT_EQ(log_.entries[i].bytes, buffers[i].second);
    EXPECT_TRUE(log_.entries[i].all_zero);
  }
  // The column list goes last, its whole capacity wiped.
  const auto& last = log_.entries.back();
  EXPECT_EQ(last.data, list);
  EXPECT_GE(last.bytes, list_min_bytes);
  EXPECT_EQ(last.bytes % sizeof(TraceColumn), 0u);
  EXPECT_TRUE(last.all_zero);
}

TEST_F(ReleaseHookTest, RejectedOwnedColumnIsWiped) {
  ColumnTrace t = ColumnTrace::create_owned(2).value();
  TraceColumn col = TraceColumn::allocate(ColumnType::B64, 3);
  std::memset(col.mutable_data(), 0xff, 24);
  const void* buffer = col.data();
  Status e = t.add_column(std::move(col));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "Trace column length mismatch: expected 4, got 3");
  ASSERT_EQ(log_.entries.size(), 1u);
  EXPECT_EQ(log_.entries[0].data, buffer);
  EXPECT_EQ(log_.entries[0].bytes, 24u);
  EXPECT_TRUE(log_.entries[0].all_zero);
}

TEST_F(ReleaseHookTest, BorrowedTraceLeavesCallerMemoryUntouched) {
  std::vector<uint8_t> bits(8), b8(8);
  std::vector<uint16_t> b16(8);
  std::vector<B128> b128(8);
  for (int i = 0; i < 8; ++i) {
    bits[i] = i & 1;
    b8[i] = static_cast<uint8_t>(0x30 + i);
    b16[i] = static_cast<uint16_t>(0xbeef + i);
    b128[i] = {0x1111111111111111ull * (i + 1), ~uint64_t(i)};
  }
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
  EXPECT_TRUE(log_.entries.empty());
}

TEST_F(ReleaseHookTest, MovedTraceReleasesOnce) {
  const void* buffer = nullptr;
  {
    ColumnTrace a = ColumnTrace::create_owned(0).value();
    TraceColumn col = TraceColumn::allocate(ColumnType::B32, 1);
    buffer = col.data();
    ASSERT_TRUE(a.add_column(std::move(col)).ok());
    ColumnTrace b = std::move(a);
    ColumnTrace c = ColumnTrace::create_owned(0).value();
    c = std::move(b);
    EXPECT_EQ(c.num_columns(), 1u);
  }
  size_t hits = std::count_if(log_.entries.begin(), log_.entries.end(),
                              [&](const ReleaseLog::Entry& e) { return e.data == buffer; });
  EXPECT_EQ(hits, 1u);
}

TEST(TraceColumn, AllocateZeroedAndTyped) {
  TraceColumn c = TraceColumn::allocate(ColumnType::B16, 5, 9);
  EXPECT_TRUE(c.owned());
  EXPECT_EQ(c.len(), 5u);
  EXPECT_EQ(c.capacity(), 9u);
  EXPECT_EQ(c.size_bytes(), 10u);
  for (uint16_t v : c.cells<uint16_t>()) EXPECT_EQ(v, 0u);
  EXPECT_THROW(c.cells<uint32_t>(), InternalFault);
  EXPECT_THROW(TraceColumn::allocate(ColumnType::B8, 3, 2), InternalFault);
  TraceColumn empty = TraceColumn::allocate(ColumnType::B128, 0);
  EXPECT_EQ(empty.data(), nullptr);
}

}  // namespace
}  // namespace morvat
