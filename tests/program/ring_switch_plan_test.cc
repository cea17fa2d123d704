/*
 * Tests RingSwitchPlan::build, which turns a physical column layout, optional expansion entries,
 * noise and helper settings and next-row marks into units over virtual positions and packed
 * columns of up to 128 bits. Fresh entries take the next physical columns in order, reused ones
 * read columns again, and both add virtual positions, whose number the marks must match. The
 * hand-written cases pin exact plans and error precedence, and a seeded random test checks the
 * invariants that tie units, claim slots, packed columns and next-row slots together. The last
 * tests cover two functions that read a finished plan.
 */
#include "program/ring_switch_plan.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace morvat {
namespace {

using K = EntryListKind;
using T = ColumnType;
using Entries = std::optional<std::vector<ExpanderEntryRecord>>;

// Fresh entries need no start, since their columns follow from their order in the list. The third
// field, the start in reused entries, simply repeats the count.
ExpanderEntryRecord fresh(K kind, T storage, uint64_t count) { return {kind, storage, count, count}; }
ExpanderEntryRecord reused(K kind, T storage, uint64_t start, uint64_t count) { return {kind, storage, start, count}; }

std::vector<uint64_t> range(uint64_t lo, uint64_t hi) {
  std::vector<uint64_t> v;
  for (uint64_t i = lo; i < hi; ++i) v.push_back(i);
  return v;
}

RingSwitchPlan must_build(const std::vector<T>& layout, const Entries& entries, uint64_t zk, uint64_t h,
                          const std::vector<uint8_t>& marks, bool packing) {
  Result<RingSwitchPlan> r = RingSwitchPlan::build(layout, entries, zk, h, marks, packing);
  // ASSERT macros work only in functions returning void, so a helper with a result records the
  // failure this way.
  if (!r) ADD_FAILURE() << r.error().message();
  return std::move(r).value();
}

TEST(RingSwitchPlan, WithoutExpanderEveryColumnPassesThrough) {
  // Five different widths leave packing nothing to join, which is why one set of expectations
  // serves both settings.
  const std::vector<T> layout = {T::Bit, T::B8, T::B32, T::B64, T::B128};
  std::vector<uint8_t> marks = {0, 1, 0, 0, 1};
  for (bool packing : {false, true}) {
    RingSwitchPlan p = must_build(layout, std::nullopt, 0, 0, marks, packing);
    ASSERT_EQ(p.units.size(), 5u);
    for (uint64_t c = 0; c < 5; ++c) {
      SCOPED_TRACE(c);
      EXPECT_EQ(p.units[c].type, layout[c]);
      EXPECT_EQ(p.units[c].positions, std::vector<uint64_t>{c});
      EXPECT_EQ(p.units[c].next_row, marks[c]);
      EXPECT_EQ(p.claim_slots[c], (PlanClaimSlot{PlanClaimSlot::kPackedColumn, c}));
      EXPECT_EQ(p.packed_units[c], (std::vector<PackedPiece>{{c, 0}}));
    }
    // Types narrower than B32 are committed as B32; wider ones keep their width.
    EXPECT_EQ(p.column_types, (std::vector<T>{T::B32, T::B32, T::B32, T::B64, T::B128}));
    EXPECT_TRUE(p.whole_links.empty());
    EXPECT_EQ(p.num_units, 5u);
    EXPECT_EQ(p.num_positions, 5u);
    EXPECT_EQ(p.noise_columns, 0u);
    EXPECT_EQ(p.helper_noise_columns, 0u);
    EXPECT_FALSE(p.expands_bits);
    EXPECT_EQ(p.plan_flag(), 0);
    // Marked positions get consecutive indices in position order: position 1 gets 0 and position 4
    // gets 1. Unmarked ones hold {0, 0}, so an index means something only where present is 1.
    EXPECT_EQ(p.num_next_row_slots, 2u);
    EXPECT_EQ(p.next_row_slots,
              (std::vector<PlanNextRowSlot>{{0, 0}, {1, 0}, {0, 0}, {0, 0}, {1, 1}}));
    EXPECT_EQ(p.column_layout, layout);
    EXPECT_FALSE(p.expander_entries.has_value());
    EXPECT_EQ(p.cell_marks, marks);
  }
}

TEST(RingSwitchPlan, FiveB32ColumnsPackIntoTwo) {
  const std::vector<T> layout(5, T::B32);
  std::vector<uint8_t> marks(5, 0);
  RingSwitchPlan p = must_build(layout, std::nullopt, 0, 0, marks, true);
  ASSERT_EQ(p.packed_units.size(), 2u);
  // Four 32-bit columns fill 128 bits, at offsets 0, 32, 64 and 96, so the fifth opens a second
  // packed column.
  EXPECT_EQ(p.packed_units[0], (std::vector<PackedPiece>{{0, 0}, {1, 32}, {2, 64}, {3, 96}}));
  EXPECT_EQ(p.packed_units[1], (std::vector<PackedPiece>{{4, 0}}));
  ASSERT_EQ(p.units.size(), 2u);
  EXPECT_EQ(p.units[0].positions, range(0, 4));
  EXPECT_EQ(p.units[1].positions, range(4, 5));
  // Claim slots go by unit, not by column: two here for five columns.
  EXPECT_EQ(p.claim_slots, (std::vector<PlanClaimSlot>{{0, 0}, {0, 1}}));
  // Packing off: five units, five packed columns.
  RingSwitchPlan off = must_build(layout, std::nullopt, 0, 0, marks, false);
  EXPECT_EQ(off.units.size(), 5u);
  EXPECT_EQ(off.packed_units.size(), 5u);
  EXPECT_FALSE(off.packing);
}

TEST(RingSwitchPlan, NarrowUnitsPackPerWidth) {
  // Interleaved widths join their own width's open unit; 128 Bit columns fill one.
  std::vector<T> layout = {T::B8, T::B16, T::B8, T::B16};
  for (int i = 0; i < 129; ++i) layout.push_back(T::Bit);
  std::vector<uint8_t> marks(layout.size(), 0);
  RingSwitchPlan p = must_build(layout, std::nullopt, 0, 0, marks, true);
  // Positions 0 and 2 are B8, 1 and 3 are B16, and the bits run from 4 to 132. The first 128 bits
  // end at 131, so 132 is left for a unit of its own.
  ASSERT_EQ(p.units.size(), 4u);
  EXPECT_EQ(p.units[0].type, T::B8);
  EXPECT_EQ(p.units[0].positions, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(p.units[1].type, T::B16);
  EXPECT_EQ(p.units[1].positions, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(p.units[2].positions.size(), 128u);
  EXPECT_EQ(p.units[3].positions, (std::vector<uint64_t>{132}));
  EXPECT_EQ(p.packed_units[0], (std::vector<PackedPiece>{{0, 0}, {2, 8}}));
  EXPECT_EQ(p.packed_units[1], (std::vector<PackedPiece>{{1, 0}, {3, 16}}));
  EXPECT_EQ(p.packed_units[2].size(), 128u);
  EXPECT_EQ(p.packed_units[2][127], (PackedPiece{131, 127}));
  EXPECT_EQ(p.packed_units[3], (std::vector<PackedPiece>{{132, 0}}));
}

TEST(RingSwitchPlan, ExpandedAndWholeB64ColumnLinks) {
  // Columns 0 and 1 are B64 expanded into bits; column 0 is also read whole.
  const std::vector<T> layout = {T::B64, T::B64};
  // The two B64 columns give bit positions 0 to 63 and 64 to 127, and the reuse entry adds column
  // 0 as the single position 128, so the marks need 129 entries.
  const Entries entries = std::vector<ExpanderEntryRecord>{fresh(K::ExpandBits, T::B64, 2),
                                                           reused(K::ReusedPassThrough, T::B64, 0, 1)};
  std::vector<uint8_t> marks(129, 0);
  marks[128] = 1;  // the whole copy is read at the next row
  RingSwitchPlan p = must_build(layout, entries, 0, 0, marks, true);
  ASSERT_EQ(p.units.size(), 2u);
  EXPECT_EQ(p.units[0].type, T::Bit);
  EXPECT_EQ(p.units[0].positions, range(0, 128));
  // The whole copy shares the 128-bit packed column with the bits, so its unit is B128 and not the
  // storage type B64.
  EXPECT_EQ(p.units[1].type, T::B128);
  EXPECT_EQ(p.units[1].positions, (std::vector<uint64_t>{128}));
  EXPECT_EQ(p.packed_units, (std::vector<std::vector<PackedPiece>>{{{0, 0}, {1, 64}}}));
  EXPECT_EQ(p.whole_links, (std::vector<WholeLink>{{1, 0, 0, 64}}));
  EXPECT_EQ(p.claim_slots, (std::vector<PlanClaimSlot>{{PlanClaimSlot::kPackedColumn, 0},
                                                       {PlanClaimSlot::kSharedWhole, 0}}));
  // The whole copy's next-row read flags the packing unit too.
  EXPECT_EQ(p.units[1].next_row, 1);
  EXPECT_EQ(p.units[0].next_row, 1);
  // The flag holds for a whole unit, so one mark brings in the 128 bit positions as well as its
  // own.
  EXPECT_EQ(p.num_next_row_slots, 129u);
  EXPECT_TRUE(p.expands_bits);
  EXPECT_EQ(p.plan_flag(), 1);
  EXPECT_EQ(p.column_types, (std::vector<T>{T::B64, T::B64}));

  // Without the next-row mark neither unit is flagged.
  std::vector<uint8_t> quiet(129, 0);
  RingSwitchPlan q = must_build(layout, entries, 0, 0, quiet, true);
  EXPECT_EQ(q.units[0].next_row, 0);
  EXPECT_EQ(q.units[1].next_row, 0);
  EXPECT_EQ(q.num_next_row_slots, 0u);

  // Packing off: separate bit units, no shared packed column, no link, tag 0.
  RingSwitchPlan off = must_build(layout, entries, 0, 0, marks, false);
  ASSERT_EQ(off.units.size(), 3u);
  EXPECT_TRUE(off.whole_links.empty());
  // Units 0 and 2 both claim packed column 0: the bits and the whole copy of column 0 come from
  // one committed column.
  EXPECT_EQ(off.claim_slots, (std::vector<PlanClaimSlot>{{0, 0}, {0, 1}, {0, 0}}));
  // With no link, the mark stays on the whole copy's unit.
  EXPECT_EQ(off.units[0].next_row, 0);
  EXPECT_EQ(off.units[2].next_row, 1);
}

TEST(RingSwitchPlan, BitExpansionsShareOneBitUnit) {
  const std::vector<T> layout = {T::B16, T::B16, T::B8};
  // Two B16 and one B8 give 16 + 16 + 8 = 40 bit positions. The starts 0, 16 and 32 are multiples
  // of the column widths, so the three can share one unit.
  const Entries entries =
      std::vector<ExpanderEntryRecord>{fresh(K::ExpandBits, T::B16, 2), fresh(K::ExpandBits, T::B8, 1)};
  std::vector<uint8_t> marks(40, 0);
  RingSwitchPlan p = must_build(layout, entries, 0, 0, marks, true);
  ASSERT_EQ(p.units.size(), 1u);
  EXPECT_EQ(p.units[0].positions, range(0, 40));
  EXPECT_EQ(p.packed_units, (std::vector<std::vector<PackedPiece>>{{{0, 0}, {1, 16}, {2, 32}}}));
  // A B16 after a B8 at position 8 cannot align (8 mod 16 != 0): a new unit.
  const std::vector<T> layout2 = {T::B8, T::B16};
  const Entries entries2 =
      std::vector<ExpanderEntryRecord>{fresh(K::ExpandBits, T::B8, 1), fresh(K::ExpandBits, T::B16, 1)};
  std::vector<uint8_t> marks2(24, 0);
  RingSwitchPlan p2 = must_build(layout2, entries2, 0, 0, marks2, true);
  ASSERT_EQ(p2.units.size(), 2u);
  EXPECT_EQ(p2.packed_units, (std::vector<std::vector<PackedPiece>>{{{0, 0}}, {{1, 0}}}));
}

TEST(RingSwitchPlan, PassThroughClosesTheBitUnit) {
  const std::vector<T> layout = {T::B8, T::Bit, T::B8};
  // The ControlBits entry names B8 while column 1 is a Bit, and the plan still builds. The error
  // table has the reverse, a Bit entry over a B8 column, and expects a refusal. So the column's
  // type decides here, not the entry's storage.
  const Entries entries = std::vector<ExpanderEntryRecord>{
      fresh(K::ExpandBits, T::B8, 1), fresh(K::ControlBits, T::B8, 1), fresh(K::ExpandBits, T::B8, 1)};
  // The entries take 8, 1 and 8 positions.
  std::vector<uint8_t> marks(17, 0);
  RingSwitchPlan p = must_build(layout, entries, 0, 0, marks, true);
  ASSERT_EQ(p.units.size(), 3u);
  EXPECT_EQ(p.units[0].positions, range(0, 8));
  EXPECT_EQ(p.units[1].type, T::Bit);
  EXPECT_EQ(p.units[1].positions, range(8, 9));
  EXPECT_EQ(p.units[2].positions, range(9, 17));
}

TEST(RingSwitchPlan, TwiceExpandedColumnIsNotPacked) {
  // Column 1's bits are read twice, so its sources are not packable and do not
  // join the open bit unit of column 0.
  const std::vector<T> layout = {T::B8, T::B8};
  const Entries entries = std::vector<ExpanderEntryRecord>{fresh(K::ExpandBits, T::B8, 2),
                                                           reused(K::ReusedExpandBits, T::B8, 1, 1)};
  std::vector<uint8_t> marks(24, 0);
  RingSwitchPlan p = must_build(layout, entries, 0, 0, marks, true);
  ASSERT_EQ(p.units.size(), 3u);
  EXPECT_EQ(p.units[0].positions, range(0, 8));
  EXPECT_EQ(p.units[1].positions, range(8, 16));
  EXPECT_EQ(p.units[2].positions, range(16, 24));
  EXPECT_EQ(p.packed_units, (std::vector<std::vector<PackedPiece>>{{{0, 0}}, {{1, 0}}}));
  // Units 1 and 2 read the same bits, so both claim packed column 1, which is committed once.
  EXPECT_EQ(p.claim_slots, (std::vector<PlanClaimSlot>{{0, 0}, {0, 1}, {0, 1}}));
}

TEST(RingSwitchPlan, ZeroKnowledgeNoiseColumns) {
  const std::vector<T> layout = {T::B32, T::B128};
  std::vector<uint8_t> marks(2, 0);
  // Noise columns are numbered after the physical ones, so here the noise is column 2, yet it is
  // packed first. The trace columns therefore move up by one in the claim slots, while the noise
  // unit stays behind the trace units.
  RingSwitchPlan p = must_build(layout, std::nullopt, 1, 0, marks, false);
  EXPECT_EQ(p.noise_columns, 1u);
  EXPECT_EQ(p.packed_units.front(), (std::vector<PackedPiece>{{2, 0}}));
  EXPECT_EQ(p.packed_units.size(), 3u);
  EXPECT_EQ(p.packed_units[1], (std::vector<PackedPiece>{{0, 0}}));
  ASSERT_EQ(p.units.size(), 3u);
  EXPECT_EQ(p.units[2].type, T::B128);
  EXPECT_EQ(p.units[2].positions, (std::vector<uint64_t>{2}));
  EXPECT_EQ(p.units[2].next_row, 1);
  EXPECT_EQ(p.claim_slots[2], (PlanClaimSlot{0, 0}));
  EXPECT_EQ(p.claim_slots[0], (PlanClaimSlot{0, 1}));
  EXPECT_EQ(p.column_types, (std::vector<T>{T::B32, T::B128, T::B128}));
  EXPECT_EQ(p.num_positions, 3u);
  // Noise units are flagged for the next row without a mark. No other position is flagged here, so
  // the noise gets index 0.
  EXPECT_EQ(p.next_row_slots.back(), (PlanNextRowSlot{1, 0}));

  // With a bit expansion the 128-position Bit noise column follows.
  const std::vector<T> layout2 = {T::B8};
  const Entries entries = std::vector<ExpanderEntryRecord>{fresh(K::ExpandBits, T::B8, 1)};
  std::vector<uint8_t> marks2(8, 0);
  RingSwitchPlan q = must_build(layout2, entries, 1, 0, marks2, false);
  EXPECT_EQ(q.noise_columns, 2u);
  ASSERT_EQ(q.units.size(), 3u);
  EXPECT_EQ(q.units[2].type, T::Bit);
  // Position 8 is the B128 noise after the 8 expanded bits, so the Bit noise covers 9 to 136.
  EXPECT_EQ(q.units[2].positions, range(9, 137));
  EXPECT_EQ(q.unit_sources[2], (PlanUnitSource{PlanUnitSource::Kind::Trace, 2}));
  EXPECT_EQ(q.packed_units[0], (std::vector<PackedPiece>{{1, 0}}));
  EXPECT_EQ(q.packed_units[1], (std::vector<PackedPiece>{{2, 0}}));
  // The Bit noise is committed as one B128 column, although its unit has 128 separate positions.
  EXPECT_EQ(q.column_types, (std::vector<T>{T::B32, T::B128, T::B128}));
  // One B128 noise position plus 128 Bit ones; the marks add none.
  EXPECT_EQ(q.num_next_row_slots, 129u);
  EXPECT_EQ(q.num_positions, 137u);
}

TEST(RingSwitchPlan, HelperUnitsAndHelperNoise) {
  const std::vector<T> layout = {T::B128};
  std::vector<uint8_t> marks(1, 0);
  RingSwitchPlan p = must_build(layout, std::nullopt, 1, 2, marks, false);
  ASSERT_EQ(p.units.size(), 5u);
  // Units run trace, trace noise, helpers, helper noise. The first number tells trace columns (0)
  // from helper columns (1), and in each group the noise takes index 0 and shifts the others up.
  EXPECT_EQ(p.claim_slots, (std::vector<PlanClaimSlot>{{0, 1}, {0, 0}, {1, 1}, {1, 2}, {1, 0}}));
  EXPECT_EQ(p.helper_polys, 2u);
  EXPECT_EQ(p.helper_noise_columns, 1u);
  for (size_t u = 1; u < 5; ++u) EXPECT_EQ(p.units[u].next_row, 1);
  EXPECT_EQ(p.units[0].next_row, 0);
  EXPECT_EQ(p.num_next_row_slots, 4u);
  // Without zero knowledge the helpers start at index 0 and bring no noise.
  RingSwitchPlan q = must_build(layout, std::nullopt, 0, 2, marks, false);
  EXPECT_EQ(q.claim_slots, (std::vector<PlanClaimSlot>{{0, 0}, {1, 0}, {1, 1}}));
  EXPECT_EQ(q.helper_noise_columns, 0u);
  // Zero knowledge without helpers brings no helper noise either.
  RingSwitchPlan r = must_build(layout, std::nullopt, 1, 0, marks, false);
  EXPECT_EQ(r.helper_noise_columns, 0u);
  EXPECT_EQ(r.units.size(), 2u);
}

// marks is the length of the mark vector, whose contents are all zero in these cases.
struct ErrorCase {
  const char* name;
  std::vector<T> layout;
  Entries entries;
  uint64_t marks;
  const char* component;
  const char* message;
};

TEST(RingSwitchPlan, ErrorsAndTheirOrder) {
  const char* kPlan = "ring_switch_plan";
  const char* kCover = "expansion entries do not cover the physical column layout";
  const char* kRange = "expansion entry exceeds the physical column layout";
  const char* kStorage = "expansion entry storage differs from the column layout";
  const char* kBits = "ExpandBits requires B8/B16/B32/B64";
  const char* kMarks = "next-row reads do not cover the virtual columns";
  // Several rows break two rules at once to fix which one is reported. An entry's bit storage type
  // is checked before its range, and the range before the match with the layout; entry errors and
  // missing coverage both come ahead of the mark count. In the overflow row, start 2^64 - 1 plus
  // count 2 wraps to 1, which would fit a one-column layout, so comparing the plain sum would miss
  // it.
  const std::vector<ErrorCase> cases = {
      {"fresh entries stop short", {T::B32, T::B32, T::B32}, std::vector{fresh(K::PassThrough, T::B32, 2)}, 2, kPlan,
       kCover},
      {"fresh entries run past", {T::B32}, std::vector{fresh(K::PassThrough, T::B32, 2)}, 2, kPlan, kRange},
      {"bits storage before range", {T::B32}, std::vector{fresh(K::ExpandBits, T::B128, 5)}, 0, "virtual_expand",
       kBits},
      {"reused bits storage before range", {T::B32},
       std::vector{fresh(K::PassThrough, T::B32, 1), reused(K::ReusedExpandBits, T::Bit, 9, 1)}, 1, "virtual_expand",
       kBits},
      {"range before storage", {T::B32}, std::vector{fresh(K::PassThrough, T::B8, 2)}, 2, kPlan, kRange},
      {"reuse range overflows", {T::B32},
       std::vector{fresh(K::PassThrough, T::B32, 1), reused(K::ReusedPassThrough, T::B32, ~uint64_t{0}, 2)}, 3,
       kPlan, kRange},
      {"reuse past the layout", {T::B32, T::B32},
       std::vector{fresh(K::PassThrough, T::B32, 2), reused(K::ReusedPassThrough, T::B32, 1, 2)}, 4, kPlan, kRange},
      {"storage differs", {T::B32, T::B16}, std::vector{fresh(K::PassThrough, T::B32, 2)}, 2, kPlan, kStorage},
      {"control bits on a B8", {T::B8}, std::vector{fresh(K::ControlBits, T::Bit, 1)}, 1, kPlan, kStorage},
      {"bits over another width", {T::B16}, std::vector{fresh(K::ExpandBits, T::B8, 1)}, 8, kPlan, kStorage},
      {"entry error before marks", {T::B32}, std::vector{fresh(K::PassThrough, T::B16, 1)}, 7, kPlan, kStorage},
      {"cover error before marks", {T::B32, T::B32}, std::vector{fresh(K::PassThrough, T::B32, 1)}, 7, kPlan, kCover},
      {"marks too short", {T::B32, T::B32}, std::nullopt, 1, kPlan, kMarks},
      {"marks too long", {T::B8}, std::vector{fresh(K::ExpandBits, T::B8, 1)}, 9, kPlan, kMarks},
      {"empty entries, columns left", {T::B32}, std::vector<ExpanderEntryRecord>{}, 0, kPlan, kCover},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> marks(c.marks, 0);
    // The error must be the same with packing on or off, and the noise and helper settings must
    // not change it.
    for (bool packing : {false, true}) {
      Result<RingSwitchPlan> r = RingSwitchPlan::build(c.layout, c.entries, 1, 2, marks, packing);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), ProverError::protocol(c.component, c.message)) << r.error().message();
    }
  }
}

TEST(RingSwitchPlan, EmptyTable) {
  RingSwitchPlan p = must_build({}, std::nullopt, 0, 0, {}, true);
  EXPECT_TRUE(p.units.empty());
  EXPECT_TRUE(p.packed_units.empty());
  // With no columns to cover, an empty entry list builds just like a missing one, but the plan
  // keeps the two apart.
  RingSwitchPlan e = must_build({}, std::vector<ExpanderEntryRecord>{}, 0, 0, {}, false);
  EXPECT_TRUE(e.units.empty());
  EXPECT_TRUE(e.expander_entries.has_value());
}

// Structural checks against a plan built from random layouts and entries.
TEST(RingSwitchPlan, RandomPlansAreConsistent) {
  // The fixed seed gives the same layouts on each run, so a failing iteration number can be
  // reproduced.
  std::mt19937_64 rng(42);
  const T kinds[] = {T::Bit, T::B8, T::B16, T::B32, T::B64, T::B128};
  for (int iter = 0; iter < 400; ++iter) {
    std::vector<T> layout;
    std::vector<ExpanderEntryRecord> entries;
    // Counts the virtual positions the entries produce; the marks must have exactly this length.
    uint64_t virt = 0;
    const int groups = 1 + rng() % 6;
    for (int g = 0; g < groups; ++g) {
      T t = kinds[rng() % 6];
      uint64_t count = 1 + rng() % 5;
      uint64_t start = layout.size();
      for (uint64_t i = 0; i < count; ++i) layout.push_back(t);
      // Only packed types can be expanded into bits, and a column then gives packed_bits(t)
      // positions instead of one.
      if (is_packed_type(t) && rng() % 2) {
        entries.push_back(fresh(K::ExpandBits, t, count));
        virt += count * packed_bits(t);
      } else if (t == T::Bit && rng() % 2) {
        entries.push_back(fresh(K::ControlBits, T::Bit, count));
        virt += count;
      } else {
        entries.push_back(fresh(K::PassThrough, t, count));
        virt += count;
      }
      if (rng() % 3 == 0) {
        // The reused range stays inside the group just added, so its type matches and it cannot
        // run past the layout. With start 3, count 4 and s = 5, n is 1 or 2.
        uint64_t s = start + rng() % count;
        uint64_t n = 1 + rng() % (start + count - s);
        if (is_packed_type(t) && rng() % 2) {
          entries.push_back(reused(K::ReusedExpandBits, t, s, n));
          virt += n * packed_bits(t);
        } else {
          entries.push_back(reused(K::ReusedPassThrough, t, s, n));
          virt += n;
        }
      }
    }
    std::vector<uint8_t> marks(virt);
    for (auto& m : marks) m = rng() % 4 == 0;
    const uint64_t zk = rng() % 2, h = rng() % 3;
    const bool packing = rng() % 2;
    // Without entries the virtual columns are the physical ones, so the list is dropped only when
    // the counts agree; otherwise the marks would have the wrong length.
    const Entries maybe = rng() % 5 == 0 && virt == layout.size() ? Entries{} : Entries{entries};
    if (!maybe && virt != layout.size()) continue;
    SCOPED_TRACE(iter);
    Result<RingSwitchPlan> r = RingSwitchPlan::build(layout, maybe, zk, h, marks, packing);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const RingSwitchPlan& p = r.value();
    const uint64_t q = layout.size();

    // Positions: every one in exactly one unit, trace units first and in order.
    std::vector<int> owner_count(p.num_positions, 0);
    for (const PlanUnit& u : p.units)
      for (uint64_t pos : u.positions) ++owner_count[pos];
    for (int n : owner_count) EXPECT_EQ(n, 1);
    EXPECT_EQ(p.next_row_slots.size(), p.num_positions);
    EXPECT_EQ(p.units.size(), p.claim_slots.size());
    EXPECT_EQ(p.units.size(), p.unit_sources.size());

    // Every physical and noise column sits in exactly one packed column; the
    // pieces of one packed column do not overlap and fit in 128 bits.
    std::vector<int> seen(q + p.noise_columns, 0);
    for (const auto& pieces : p.packed_units) {
      for (size_t i = 0; i < pieces.size(); ++i) {
        ++seen[pieces[i].column];
        if (i > 0) {
          EXPECT_LT(pieces[i - 1].column, pieces[i].column);
        }
      }
      if (pieces.size() > 1) {
        std::set<std::pair<uint64_t, uint64_t>> spans;
        for (const PackedPiece& pc : pieces) {
          // A packed column with several pieces holds physical columns only. Noise stands alone,
          // and its number would index past the end of layout on the next line.
          ASSERT_LT(pc.column, q);
          uint64_t w = field_bits(layout[pc.column]);
          // A packed bits source spans its storage width; so does a narrow column's value.
          EXPECT_LE(pc.bit_offset + w, 128u);
          // Spans are half open, so neighbours may touch: B16 pieces at 0 and 16 give [0, 16) and
          // [16, 32).
          for (const auto& s : spans) EXPECT_TRUE(pc.bit_offset >= s.second || pc.bit_offset + w <= s.first);
          spans.insert({pc.bit_offset, pc.bit_offset + w});
        }
      }
    }
    for (int n : seen) EXPECT_EQ(n, 1);
    if (!packing) {
      for (const auto& pieces : p.packed_units) EXPECT_EQ(pieces.size(), 1u);
      EXPECT_TRUE(p.whole_links.empty());
    }

    // Next-row slots: present exactly for flagged units, numbered in order.
    uint64_t present = 0;
    std::vector<uint8_t> flag(p.num_positions);
    // The flag belongs to the unit, so its positions all inherit it, marked or not.
    for (const PlanUnit& u : p.units)
      for (uint64_t pos : u.positions) flag[pos] = u.next_row;
    for (uint64_t pos = 0; pos < p.num_positions; ++pos) {
      EXPECT_EQ(p.next_row_slots[pos].present, flag[pos]);
      if (flag[pos]) {
        // gtest evaluates the argument once, so the counter advances by one for each flagged
        // position.
        EXPECT_EQ(p.next_row_slots[pos].index, present++);
      }
    }
    EXPECT_EQ(present, p.num_next_row_slots);
    // A trace unit over the virtual columns is flagged by a marked position
    // (or through a whole link).
    std::set<uint64_t> linked;
    // A bit unit named by a link can be flagged by the whole copy's mark alone, so it is exempt
    // from the zero check below.
    for (const WholeLink& l : p.whole_links) linked.insert(l.packing_unit);
    for (size_t u = 0; u < p.units.size(); ++u) {
      // Noise and helper units are flagged whatever the marks say. They have to be skipped here
      // because their positions lie beyond the end of marks.
      if (p.unit_sources[u].kind != PlanUnitSource::Kind::Trace || p.unit_sources[u].index >= q) {
        EXPECT_EQ(p.units[u].next_row, 1);
        continue;
      }
      bool marked = false;
      for (uint64_t pos : p.units[u].positions) marked |= marks[pos] & 1;
      if (marked) {
        EXPECT_EQ(p.units[u].next_row, 1);
      } else if (!linked.count(u)) {
        EXPECT_EQ(p.units[u].next_row, 0);
      }
    }
    EXPECT_EQ(p.column_types.size(), q + p.noise_columns);
    // The second noise column needs both zero knowledge and a bit expansion; either one alone does
    // not bring it.
    EXPECT_EQ(p.noise_columns, zk + (zk && p.expands_bits ? 1 : 0));
  }
}

TEST(RowBytes, SumsColumnTypesAndHelperColumns) {
  RingSwitchPlan plan;
  // Types set by hand are summed as given, without widening. Bit counts as one byte, so the total
  // is 1 + 2 + 16 + 2 * 16 = 51.
  plan.column_types = {ColumnType::Bit, ColumnType::B16, ColumnType::B128};
  plan.helper_polys = 2;
  EXPECT_EQ(row_bytes(plan), 51u);
  plan.column_types = {ColumnType::B8, ColumnType::B32, ColumnType::B64};
  plan.helper_polys = 0;
  EXPECT_EQ(row_bytes(plan), 13u);
  EXPECT_EQ(row_bytes(RingSwitchPlan{}), 0u);
}

TEST(RowBytes, OfABuiltPlan) {
  // Narrow columns commit as at least B32; zero knowledge adds one noise column.
  const std::vector<ColumnType> layout = {ColumnType::Bit, ColumnType::B16, ColumnType::B64, ColumnType::B128};
  std::vector<uint8_t> marks(4, 0);
  RingSwitchPlan plan = RingSwitchPlan::create(layout, std::nullopt, 1, 3, marks).value();
  // Bit and B16 take 4 bytes each, and the total is 96. The second 16 is the trace noise; the
  // noise column that comes with the helpers is not part of the sum.
  EXPECT_EQ(row_bytes(plan), 4u + 4 + 8 + 16 + 16 + 3 * 16);
}

TEST(HasNarrowColumns, LooksAtUnitTypes) {
  std::vector<uint8_t> marks(2, 0);
  const std::vector<ColumnType> wide = {ColumnType::B128, ColumnType::B128};
  // Neither the B128 trace noise nor the helpers count as narrow, so a plan over two B128 columns
  // stays wide.
  EXPECT_FALSE(has_narrow_columns(RingSwitchPlan::create(wide, std::nullopt, 1, 2, marks).value()));
  const std::vector<ColumnType> narrow = {ColumnType::B128, ColumnType::B32};
  EXPECT_TRUE(has_narrow_columns(RingSwitchPlan::create(narrow, std::nullopt, 0, 0, marks).value()));
  EXPECT_FALSE(has_narrow_columns(RingSwitchPlan{}));
}

}  // namespace
}  // namespace morvat
