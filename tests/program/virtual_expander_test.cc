/*
 * Builds expanders step by step and checks the virtual layout, physical column count, row bytes
 * and entries they declare, then feeds them column traces and checks which source each virtual
 * column reads. A builder step returns an expander, so steps chain; the first error stays in its
 * status, and finish() turns that status into a Result. Fresh steps declare new physical columns,
 * while the reuse steps re-read columns that are already declared. expand() walks the entries in
 * order and yields either a whole column or one packed bit of it per virtual column. The last test
 * reaches the same expansion through a chiplet definition or a program.
 */
#include "program/virtual_expander.h"

#include <gtest/gtest.h>

#include "platform/result.h"
#include "program/table_column_sources.h"

namespace morvat {
namespace {

// Success maps to a fixed marker, so a case that wrongly passes shows up as a string mismatch and
// error() is not called on an ok result.
std::string error_text(const Result<VirtualExpander>& r) { return r.ok() ? "<ok>" : r.error().message(); }

std::string error_text(const Result<std::vector<PolyVariant>>& r) { return r.ok() ? "<ok>" : r.error().message(); }

// Borrowed columns over one shared zero buffer; each column gets its own
// offset so sources can be traced back to their column.
struct Trace {
  // A column gets 16 bytes a row, the width of a B128 cell, whatever its type. With 4 rows, column
  // i starts at byte 64 * i. An empty type list gives no columns and leaves the empty buffer
  // unindexed.
  explicit Trace(std::vector<ColumnType> types, uint64_t rows = 4) : buffer(types.size() * rows * 16) {
    for (size_t i = 0; i < types.size(); ++i) columns.push_back(TraceColumn::borrowed(types[i], &buffer[i * rows * 16], rows));
  }
  // Owns the bytes that the columns point into. It must outlive them and must not be resized, and
  // a copied Trace would still have columns pointing into the first one's buffer.
  std::vector<uint8_t> buffer;
  std::vector<TraceColumn> columns;
};

// With no step taken the status is ok, so finish() accepts an expander that declares nothing.
TEST(VirtualExpander, EmptyExpander) {
  const VirtualExpander e;
  EXPECT_TRUE(e.status.ok());
  EXPECT_TRUE(e.entries.empty());
  EXPECT_TRUE(e.virtual_layout.empty());
  EXPECT_EQ(e.num_virtual, 0u);
  EXPECT_EQ(e.num_physical, 0u);
  EXPECT_EQ(e.row_bytes, 0u);
  EXPECT_TRUE(e.finish().ok());
}

// Two B8 columns take 2 bytes a row and open into 2 * 8 = 16 Bit columns, yet they remain a single
// entry with count 2.
TEST(VirtualExpander, ExpandBitsOfTwoBytes) {
  const auto r = VirtualExpander{}.expand_bits(2, ColumnType::B8).finish();
  ASSERT_TRUE(r.ok());
  const VirtualExpander& e = r.value();
  EXPECT_EQ(e.num_virtual, 16u);
  EXPECT_EQ(e.virtual_layout, std::vector<ColumnType>(16, ColumnType::Bit));
  EXPECT_EQ(e.num_physical, 2u);
  EXPECT_EQ(e.row_bytes, 2u);
  ASSERT_EQ(e.entries.size(), 1u);
  // The fields after the storage type are the count, the first physical column, its byte offset in
  // the row, and whether the columns are re-read.
  EXPECT_EQ(e.entries[0], (ExpansionEntry{ExpansionKind::ExpandBits, ColumnType::B8, 2, 0, 0, false}));

  Trace t({ColumnType::B8, ColumnType::B8});
  const auto sources = e.expand(t.columns);
  ASSERT_TRUE(sources.ok());
  ASSERT_EQ(sources->size(), 16u);
  // Virtual column 9 is bit 1 of physical column 1.
  const auto* p = sources.value()[9].get_if<PolyVariant::PackedBit>();
  ASSERT_NE(p, nullptr);
  // 9 = 1 * 8 + 1, so the quotient picks the physical column and the remainder picks the bit. The
  // source keeps the B8 type of the column it reads, not the Bit type of the virtual layout.
  EXPECT_EQ(p->bit, 1u);
  EXPECT_EQ(p->column.type, ColumnType::B8);
  EXPECT_EQ(p->column.data, t.columns[1].data());
  EXPECT_EQ(p->column.len, 4u);
}

// Most chains here follow a refused step with another step, valid or not, and the message must
// stay that of the earlier one. In the third, columns 0 and 1 are asked for with one declared. In
// the fourth and fifth, the re-read column is Bit or B128, which cannot be opened into bits. The
// last has an empty range that passes the bounds, 0 + 0 against 0 declared, but no entry exists to
// hold it.
TEST(VirtualExpander, FirstErrorWins) {
  struct Case {
    VirtualExpander built;
    const char* expected;
  };
  const Case cases[] = {
      {VirtualExpander{}.expand_bits(1, ColumnType::B128).pass_through(3, ColumnType::B32),
       "Protocol error (virtual_expand): ExpandBits requires B8/B16/B32/B64"},
      {VirtualExpander{}.expand_bits(1, ColumnType::Bit).reuse_pass_through(9, 1).expand_bits(1, ColumnType::B128),
       "Protocol error (virtual_expand): ExpandBits requires B8/B16/B32/B64"},
      {VirtualExpander{}.pass_through(1, ColumnType::B16).reuse_pass_through(0, 2).expand_bits(1, ColumnType::B128),
       "Protocol error (virtual_expand): reuse_pass_through: range exceeds declared physical columns"},
      {VirtualExpander{}.control_bits(2).reuse_expand_bits(0, 1).reuse_expand_bits(5, 1),
       "Protocol error (virtual_expand): ExpandBits requires B8/B16/B32/B64"},
      {VirtualExpander{}.pass_through(2, ColumnType::B128).reuse_expand_bits(1, 1).control_bits(1),
       "Protocol error (virtual_expand): ExpandBits requires B8/B16/B32/B64"},
      {VirtualExpander{}.reuse_pass_through(0, 0), "Protocol error (virtual_expand): reuse: source columns not found in any single fresh entry"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(c.built.finish()), c.expected);
    // The error already sits in the builder's status; finish() reports it and does not discover
    // it.
    ASSERT_FALSE(c.built.status.ok());
  }
}

// After pass_through (4, B32) and expand_bits (2, B16), each step on its own
// copy.
// Counts come straight from bundle fields: a step past the column limits is an
// error recorded before the layout grows, not 2^38 bytes of layout.
TEST(VirtualExpander, StepsPastTheColumnLimitsAreRefused) {
  const std::string refused = "Protocol error (virtual_expand): expansion exceeds 65536 physical or 4194304 virtual columns";
  const VirtualExpander huge = VirtualExpander{}.pass_through(3, ColumnType::B8).expand_bits(0xFFFFFFFF, ColumnType::B64);
  // The refused step leaves the three earlier columns as they were, in both the layout and the
  // physical count.
  EXPECT_EQ(huge.virtual_layout.size(), 3u);
  EXPECT_EQ(huge.num_physical, 3u);
  EXPECT_EQ(error_text(huge.finish()), refused);
  EXPECT_EQ(error_text(VirtualExpander{}.control_bits(UINT64_MAX).finish()), refused);
  EXPECT_EQ(error_text(VirtualExpander{}.pass_through(uint64_t{1} << 40, ColumnType::B128).finish()), refused);
  // A storage error is still the first.
  EXPECT_EQ(error_text(VirtualExpander{}.expand_bits(0xFFFFFFFF, ColumnType::B128).finish()),
            "Protocol error (virtual_expand): ExpandBits requires B8/B16/B32/B64");

  // Exactly at the limits is fine; one more column of either kind is not.
  const VirtualExpander full = VirtualExpander{}.expand_bits(VirtualExpander::kMaxPhysicalColumns, ColumnType::B64);
  // 65536 columns of 64 bits make 4194304 virtual columns, so this one step reaches both limits
  // together.
  ASSERT_TRUE(full.status.ok());
  EXPECT_EQ(full.num_virtual, VirtualExpander::kMaxVirtualColumns);
  EXPECT_EQ(error_text(full.control_bits(1).finish()), refused);
  // A re-read adds no physical column, so this refusal comes from the virtual limit alone.
  EXPECT_EQ(error_text(full.reuse_pass_through(0, 1).finish()), refused);
  const VirtualExpander wide = VirtualExpander{}.pass_through(VirtualExpander::kMaxPhysicalColumns - 1, ColumnType::B32);
  // 65535 + 1 meets the physical limit and 65535 + 2 passes it, while the virtual count stays far
  // below its own limit.
  EXPECT_TRUE(wide.control_bits(1).finish().ok());
  EXPECT_EQ(error_text(wide.control_bits(2).finish()), refused);
  // Re-reading declared columns grows only the virtual side.
  VirtualExpander again = VirtualExpander{}.expand_bits(1024, ColumnType::B64);
  // A step adds 1024 * 64 = 65536 virtual columns. The first expansion and 63 re-reads make 64 *
  // 65536 = 4194304, with the physical count still 1024.
  for (int k = 0; k < 63; ++k) again = std::move(again).reuse_expand_bits(0, 1024);
  ASSERT_TRUE(again.status.ok());
  EXPECT_EQ(again.num_virtual, VirtualExpander::kMaxVirtualColumns);
  EXPECT_EQ(error_text(again.reuse_pass_through(0, 1).finish()), refused);
}

// The base has B32 columns 0 to 3 and B16 columns 4 and 5: 4 + 2 * 16 = 36 virtual columns and 4 *
// 4 + 2 * 2 = 20 bytes a row. Since it is const, a step on it must work on a copy.
TEST(VirtualExpander, ReuseSteps) {
  const VirtualExpander base = VirtualExpander{}.pass_through(4, ColumnType::B32).expand_bits(2, ColumnType::B16);
  ASSERT_TRUE(base.status.ok());
  EXPECT_EQ(base.num_physical, 6u);
  EXPECT_EQ(base.num_virtual, 36u);
  EXPECT_EQ(base.row_bytes, 20u);

  const VirtualExpander bits = base.reuse_expand_bits(1, 2);
  ASSERT_TRUE(bits.status.ok());
  EXPECT_EQ(bits.num_virtual - base.num_virtual, 64u);
  // A re-read takes its storage type from the fresh entry that holds the range, here B32, and its
  // byte offset from there too: column 1 starts at 1 * 4 = 4. It adds 2 * 32 = 64 virtual columns
  // and no row bytes.
  EXPECT_EQ(bits.entries.back(), (ExpansionEntry{ExpansionKind::ExpandBits, ColumnType::B32, 2, 1, 4, true}));
  EXPECT_EQ(bits.num_physical, 6u);
  EXPECT_EQ(bits.row_bytes, 20u);

  // Columns 3 and 4 are both declared, so the bounds pass, but they straddle the B32 and B16
  // entries. A re-read has one storage type and therefore must lie within one fresh entry.
  EXPECT_EQ(error_text(base.reuse_expand_bits(3, 2).finish()),
            "Protocol error (virtual_expand): reuse: source columns not found in any single fresh entry");

  const VirtualExpander whole = base.reuse_pass_through(4, 2);
  ASSERT_TRUE(whole.status.ok());
  // Column 4 comes after four B32 cells, hence byte offset 16.
  EXPECT_EQ(whole.entries.back(), (ExpansionEntry{ExpansionKind::PassThrough, ColumnType::B16, 2, 4, 16, true}));
  EXPECT_EQ(std::vector<ColumnType>(whole.virtual_layout.end() - 2, whole.virtual_layout.end()),
            (std::vector<ColumnType>{ColumnType::B16, ColumnType::B16}));

  // 5 + 2 = 7 exceeds the 6 declared columns, so the bounds check answers before the search for a
  // source entry.
  EXPECT_EQ(error_text(base.reuse_expand_bits(5, 2).finish()),
            "Protocol error (virtual_expand): reuse_expand_bits: range exceeds declared physical columns");

  // The copies left the base untouched.
  EXPECT_EQ(base.entries.size(), 2u);
  EXPECT_EQ(base.num_virtual, 36u);

  const VirtualExpander both = base.reuse_expand_bits(1, 2).reuse_pass_through(4, 2);
  // The last two numbers depend on the kind: a fresh record gives its count twice, a re-read
  // record gives its first physical column and then its count.
  const std::vector<ExpanderEntryRecord> expected = {
      {EntryListKind::PassThrough, ColumnType::B32, 4, 4},
      {EntryListKind::ExpandBits, ColumnType::B16, 2, 2},
      {EntryListKind::ReusedExpandBits, ColumnType::B32, 1, 2},
      {EntryListKind::ReusedPassThrough, ColumnType::B16, 4, 2},
  };
  EXPECT_EQ(both.entry_list(), expected);
}

// A re-read between fresh steps must not move the running physical column or byte offset. Control
// bits take one byte each, so the B64 columns 3 and 4 start at bytes 3 and 11, and the later B16
// column is still column 5 at byte 3 + 16 = 19.
TEST(VirtualExpander, ReuseOfControlBitsAndByteOffsets) {
  const VirtualExpander e = VirtualExpander{}
                                .control_bits(3)
                                .pass_through(2, ColumnType::B64)
                                .reuse_pass_through(1, 2)
                                .reuse_expand_bits(4, 1)
                                .expand_bits(1, ColumnType::B16);
  const auto r = e.finish();
  ASSERT_TRUE(r.ok()) << error_text(r);
  const std::vector<ExpansionEntry> expected = {
      {ExpansionKind::ControlBits, ColumnType::Bit, 3, 0, 0, false},
      {ExpansionKind::PassThrough, ColumnType::B64, 2, 3, 3, false},
      {ExpansionKind::PassThrough, ColumnType::Bit, 2, 1, 1, true},
      {ExpansionKind::ExpandBits, ColumnType::B64, 1, 4, 11, true},
      {ExpansionKind::ExpandBits, ColumnType::B16, 1, 5, 19, false},
  };
  EXPECT_EQ(r->entries, expected);
  EXPECT_EQ(r->num_physical, 6u);
  EXPECT_EQ(r->row_bytes, 3u + 16u + 2u);
  EXPECT_EQ(r->num_virtual, 3u + 2u + 2u + 64u + 16u);
  EXPECT_EQ(r->entry_list()[0], (ExpanderEntryRecord{EntryListKind::ControlBits, ColumnType::Bit, 3, 3}));

  // Every virtual column in entry order: bit m of column l of an ExpandBits
  // entry is its first column + l bits + m.
  Trace t({ColumnType::Bit, ColumnType::Bit, ColumnType::Bit, ColumnType::B64, ColumnType::B64, ColumnType::B16});
  const auto sources = r->expand(t.columns);
  ASSERT_TRUE(sources.ok()) << error_text(sources);
  ASSERT_EQ(sources->size(), r->num_virtual);
  const auto column_at = [&](size_t v) { return sources.value()[v].get_if<PolyVariant::Column>(); };
  // Virtual columns 0 to 2 are the control bits, 3 and 4 the B64 columns, and 5 and 6 re-read
  // control columns 1 and 2, so two virtual columns may share one data pointer.
  for (size_t v = 0; v < 3; ++v) EXPECT_EQ(column_at(v)->column.data, t.columns[v].data());
  EXPECT_EQ(column_at(3)->column.type, ColumnType::B64);
  EXPECT_EQ(column_at(4)->column.data, t.columns[4].data());
  EXPECT_EQ(column_at(5)->column.data, t.columns[1].data());
  EXPECT_EQ(column_at(6)->column.data, t.columns[2].data());
  for (uint32_t m = 0; m < 64; ++m) {
    // The bits of physical column 4 start after 3 + 2 + 2 = 7 virtual columns, and those of the
    // B16 column 64 later, at 71.
    const auto* p = sources.value()[7 + m].get_if<PolyVariant::PackedBit>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->bit, m);
    EXPECT_EQ(p->column.data, t.columns[4].data());
  }
  for (uint32_t m = 0; m < 16; ++m) {
    const auto* p = sources.value()[71 + m].get_if<PolyVariant::PackedBit>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->bit, m);
    EXPECT_EQ(p->column.type, ColumnType::B16);
  }
}

TEST(VirtualExpander, ExpansionFailures) {
  struct Case {
    VirtualExpander e;
    std::vector<ColumnType> trace;
    const char* expected;
  };
  using T = ColumnType;
  // The declared types are compared with the trace's own, not by cell width: Bit and B8 both take
  // one byte a row and are still refused for each other. A null expected message marks the case
  // that must succeed.
  const Case cases[] = {
      {VirtualExpander{}.pass_through(2, T::B32), {T::B32}, "missing physical column for PassThrough"},
      {VirtualExpander{}.pass_through(1, T::B32), {T::B16}, "PassThrough B32: column type mismatch"},
      {VirtualExpander{}.pass_through(1, T::Bit), {T::B8}, "PassThrough Bit: column type mismatch"},
      {VirtualExpander{}.pass_through(1, T::B8), {T::Bit}, "PassThrough B8: column type mismatch"},
      {VirtualExpander{}.pass_through(1, T::B16), {T::B32}, "PassThrough B16: column type mismatch"},
      {VirtualExpander{}.pass_through(1, T::B64), {T::B128}, "PassThrough B64: column type mismatch"},
      {VirtualExpander{}.pass_through(1, T::B128), {T::B64}, "PassThrough B128: column type mismatch"},
      {VirtualExpander{}.control_bits(2), {T::Bit}, "missing physical column for ControlBits"},
      {VirtualExpander{}.control_bits(1), {T::B8}, "control column must be Bit"},
      {VirtualExpander{}.expand_bits(3, T::B16), {T::B16, T::B16}, "missing physical column for ExpandBits"},
      {VirtualExpander{}.expand_bits(1, T::B8), {T::Bit}, "ExpandBits B8: column type mismatch"},
      {VirtualExpander{}.expand_bits(1, T::B16), {T::B8}, "ExpandBits B16: column type mismatch"},
      {VirtualExpander{}.expand_bits(1, T::B32), {T::B64}, "ExpandBits B32: column type mismatch"},
      {VirtualExpander{}.expand_bits(1, T::B64), {T::B32}, "ExpandBits B64: column type mismatch"},
      // The first failing column in entry order is reported.
      {VirtualExpander{}.pass_through(1, T::B8).control_bits(1).expand_bits(1, T::B32), {T::B8, T::B16},
       "control column must be Bit"},
      {VirtualExpander{}.pass_through(1, T::B8).reuse_expand_bits(0, 1), {T::B16}, "PassThrough B8: column type mismatch"},
      {VirtualExpander{}.pass_through(3, T::B8).reuse_expand_bits(2, 1), {T::B8, T::B8, T::B8}, nullptr},
      {VirtualExpander{}.pass_through(3, T::B8), {}, "missing physical column for PassThrough"},
  };
  for (const Case& c : cases) {
    Trace t(c.trace);
    const auto r = c.e.expand(t.columns);
    if (c.expected == nullptr) {
      EXPECT_TRUE(r.ok()) << error_text(r);
      continue;
    }
    EXPECT_EQ(error_text(r), std::string("Protocol error (virtual_expand): ") + c.expected);
  }

  // Entries made without the builder: the storage check comes before any column.
  VirtualExpander raw;
  // Pushing the entry directly skips the check in expand_bits, so expand() has to make it again.
  // The trace is empty, so looking up the column first would have given a missing column message
  // instead.
  raw.entries.push_back({ExpansionKind::ExpandBits, ColumnType::B128, 1, 0, 0, false});
  Trace none(std::vector<ColumnType>{});
  EXPECT_EQ(error_text(raw.expand(none.columns)), "Protocol error (virtual_expand): ExpandBits requires B8/B16/B32/B64");
}

TEST(VirtualExpander, TraceWithoutExpander) {
  Trace t({ColumnType::Bit, ColumnType::B64, ColumnType::B128});
  // With no expander, a physical column becomes one whole-column source of its own type, even
  // B128.
  const std::vector<PolyVariant> s = check_trace_width(t.columns);
  ASSERT_EQ(s.size(), 3u);
  const ColumnType types[] = {ColumnType::Bit, ColumnType::B64, ColumnType::B128};
  for (size_t i = 0; i < 3; ++i) {
    const auto* c = s[i].get_if<PolyVariant::Column>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->column.type, types[i]);
    EXPECT_EQ(c->column.data, t.columns[i].data());
    EXPECT_EQ(c->column.len, 4u);
  }

  ChipletDef def;
  const auto plain = table_column_sources(def, t.columns);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->size(), 3u);
  def.virtual_expander = VirtualExpander{}.control_bits(1).expand_bits(1, ColumnType::B64);
  const auto expanded = table_column_sources(def, t.columns);
  ASSERT_TRUE(expanded.ok());
  // One control bit and 64 bits of the B64 column give 65 sources. The expander declares two
  // physical columns, and the trace's third is left over without an error.
  EXPECT_EQ(expanded->size(), 65u);
  Program program;
  program.virtual_expander = VirtualExpander{}.pass_through(1, ColumnType::B8);
  // The first trace column is Bit where the program's expander declares B8, so this error shows
  // that the expander was applied and its failure passed on.
  EXPECT_EQ(error_text(table_column_sources(program, t.columns)),
            "Protocol error (virtual_expand): PassThrough B8: column type mismatch");
}

}  // namespace
}  // namespace morvat
