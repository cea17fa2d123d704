/*
 * Drives the bus rule checks and the step from schema to spec with small hand-made inputs,
 * comparing the full error text, so a reworded message fails here as well as a changed rule. The
 * tests are mostly tables whose rows pair an input with "ok" or one exact message. Rows that break
 * two rules at once fix which rule is reported first. The last test builds specs with service_spec
 * and feeds the successful ones to check_clock_waiver, which ties the builder to the rules.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program/bus_rules.h"
#include "program/service_schema.h"

namespace morvat {
namespace {

// Folds success and failure into one string, so a table row can expect "ok" beside error texts.
// error() is read only once ok() has returned false.
std::string message(const Status& s) { return s.ok() ? "ok" : s.error().message(); }
std::string logup(const char* m) { return std::string("Protocol error (logup_bus): ") + m; }

// Wraps the bare alternative in a SourceKind, so rows can pass SourceKind::Column{0} directly. The
// label stays empty except in the service_spec test, which compares labels.
BusSource src(SourceKind::Value kind, std::string label = "") { return {{std::move(kind)}, std::move(label)}; }

// The waiver has three states that the rows keep apart: absent, which is the default, present but
// empty, and present with text.
PermutationCheckSpec sends_of(BusKind kind, std::vector<BusSource> sources, std::optional<std::string> waiver = {}) {
  PermutationCheckSpec s;
  s.kind = kind;
  s.sources = std::move(sources);
  s.clock_waiver_reason = std::move(waiver);
  return s;
}

const char* kTooWide =
    "row-index clock wider than 8 bytes; the row-index MLE folds at most 8 and truncates the rest silently";
const char* kNoClock =
    "permutation bus lacks per-row clock stitching; give the Service an EmitRank slot, give a raw spec a "
    "RowIndexLeBytes or RowIndexByte source, or add a clock_waiver citing the AIR constraint that forces per-row "
    "uniqueness";
const char* kBoth = "permutation bus carries both a clock source and a clock_waiver; pick one shape";
const char* kLookupWaiver =
    "lookup bus carries a clock_waiver; waivers only apply to Permutation kind, drop the .with_clock_waiver(...) call";
const char* kEmpty =
    "permutation bus has an empty clock_waiver; provide a non-empty reason citing the load-bearing AIR constraint";
const char* kShort =
    "permutation bus has an under-specified clock_waiver; the reason must be at least 32 chars and cite a file/line "
    "of the load-bearing AIR constraint";
const char* kUncited =
    "permutation bus clock_waiver lacks a 'see <path>' citation; waiver text must start with 'see ' followed by the "
    "file path of the load-bearing AIR constraint";

TEST(CheckClockWaiver, RulesAndTheirOrder) {
  using P = BusKind;
  // Sits exactly on the minimum length, so cutting one byte gives the 31-byte row that must fail.
  // The size assertion guards that boundary if the text is edited.
  const std::string see32 = "see chiplets/x.cc:12 forces rows";  // 32 bytes
  ASSERT_EQ(see32.size(), 32u);
  struct Row {
    const char* name;
    PermutationCheckSpec sends;
    std::string expected;
  };
  // A clock may fold 1 to 8 bytes, so byte index 7 is the last one accepted and index 8 would be a
  // ninth byte. The "capital See" text is "S", the last 31 bytes of see32 and "xx", 34 bytes in
  // all; "see without space" is "seeX" and the last 28 bytes, 32 in all. Both are long enough, so
  // it is the missing "see " prefix that rejects them. A Lookup with both clock and waiver is told
  // about the waiver, not about the pair.
  const Row rows[] = {
      {"permutation without sources", sends_of(P::Permutation, {}), logup(kNoClock)},
      {"lookup without sources", sends_of(P::Lookup, {}), "ok"},
      {"le bytes 0", sends_of(P::Permutation, {src(SourceKind::RowIndexLeBytes{0})}), logup(kTooWide)},
      {"le bytes 9", sends_of(P::Lookup, {src(SourceKind::RowIndexLeBytes{9})}), logup(kTooWide)},
      {"le bytes 1", sends_of(P::Permutation, {src(SourceKind::RowIndexLeBytes{1})}), "ok"},
      {"le bytes 8", sends_of(P::Permutation, {src(SourceKind::RowIndexLeBytes{8})}), "ok"},
      {"byte 7", sends_of(P::Permutation, {src(SourceKind::RowIndexByte{7})}), "ok"},
      {"byte 8", sends_of(P::Permutation, {src(SourceKind::RowIndexByte{8})}), logup(kTooWide)},
      // The width rule runs before the waiver rules.
      {"wide clock with a waiver", sends_of(P::Lookup, {src(SourceKind::RowIndexByte{8})}, ""), logup(kTooWide)},
      {"emit rank is a clock", sends_of(P::Permutation, {src(SourceKind::EmitRank{EmitSide::Service})}), "ok"},
      {"columns are no clock", sends_of(P::Permutation, {src(SourceKind::Columns{{1, 2}})}), logup(kNoClock)},
      {"clock and waiver", sends_of(P::Permutation, {src(SourceKind::RowIndexByte{0})}, see32), logup(kBoth)},
      {"lookup clock and waiver", sends_of(P::Lookup, {src(SourceKind::RowIndexByte{0})}, see32), logup(kLookupWaiver)},
      {"lookup waiver", sends_of(P::Lookup, {}, see32), logup(kLookupWaiver)},
      {"empty waiver", sends_of(P::Permutation, {src(SourceKind::Column{0})}, ""), logup(kEmpty)},
      {"31 bytes with see", sends_of(P::Permutation, {}, see32.substr(0, 31)), logup(kShort)},
      {"32 bytes with see", sends_of(P::Permutation, {}, see32), "ok"},
      {"capital See", sends_of(P::Permutation, {}, std::string("S").append(see32, 1).append("xx")), logup(kUncited)},
      {"see without space", sends_of(P::Permutation, {}, std::string("seeX").append(see32, 4)), logup(kUncited)},
  };
  for (const Row& r : rows) EXPECT_EQ(message(check_clock_waiver(r.sends)), r.expected) << r.name;
}

TEST(CheckBusSourceColumns, ColumnReadingKindsOnly) {
  const std::string out = "Protocol error (circuit): bus source column out of range";
  struct Row {
    SourceKind::Value kind;
    std::string expected;
  };
  // The check is given 4 columns, so 3 is the last valid index. Columns{{0, 4, 1}} puts the bad
  // index between good ones, so looking at the first or last entry is not enough, and an empty
  // list has nothing out of range. The row-index and constant kinds carry large numbers that are
  // not column indices and must pass.
  const Row rows[] = {
      {SourceKind::Column{3}, "ok"},
      {SourceKind::Column{4}, out},
      {SourceKind::PhaseColumn{4}, out},
      {SourceKind::Columns{{0, 3}}, "ok"},
      {SourceKind::Columns{{0, 4, 1}}, out},
      {SourceKind::Columns{{}}, "ok"},
      {SourceKind::RowIndexLeBytes{100}, "ok"},
      {SourceKind::RowIndexByte{100}, "ok"},
      {SourceKind::Constant{~u128{0}}, "ok"},
      {SourceKind::EmitRank{EmitSide::Request}, "ok"},
  };
  for (const Row& r : rows) EXPECT_EQ(message(check_bus_source_columns(src(r.kind), 4)), r.expected);
}

// The shape is the first field of FixedColumn and the column the second, the reverse of the
// arguments here.
FixedColumn fixed_at(uint64_t col, FixedShapeKind::Payload shape) { return {{std::move(shape)}, col}; }

TEST(CheckBusSelectors, SelectorsAndPhasesMustBeCommittedFixedColumns) {
  const char* kWitness =
      "bus selector or clock phase reads a witness column; every selector, recv_selector and PhaseColumn must be "
      "None or a member of the table's fixed_columns";
  const char* kSubstituted =
      "bus selector or clock phase is pinned to a substituted shape; FirstRow/LastRow/Custom replace the committed "
      "column with a virtual poly the bus cannot read; pin with Cadence, Segments, Periodic, Sparse or Dense";
  const B256 one = B256::one();
  // Columns 1 to 8 are pinned, so columns 0 and 9 in the rows below count as witness columns.
  // Columns 2, 4 and 5 have the substituted shapes.
  const std::vector<FixedColumn> fixed = {
      fixed_at(1, FixedShapeKind::Dense{{one}}),
      fixed_at(2, FixedShapeKind::FirstRow{}),
      fixed_at(3, FixedShapeKind::Periodic{{one}, 1}),
      fixed_at(4, FixedShapeKind::LastRow{}),
      fixed_at(5, FixedShapeKind::Custom{{}}),
      fixed_at(1, FixedShapeKind::FirstRow{}),  // a second pin: the first entry counts
      fixed_at(6, FixedShapeKind::Sparse{}),
      fixed_at(7, FixedShapeKind::Cadence{{one}, 1, 1, 0}),
      fixed_at(8, FixedShapeKind::Segments{{{{one}, 1, 1, 0}}}),
  };
  // The send selector comes first, so endpoint({}, 3) has a recv_selector alone, which is an error
  // even though column 3 is properly pinned.
  auto endpoint = [](std::optional<uint64_t> sel, std::optional<uint64_t> recv, std::vector<BusSource> sources = {}) {
    PermutationCheck e{"b", {}};
    e.spec.sources = std::move(sources);
    e.spec.selector = sel;
    e.spec.recv_selector = recv;
    return e;
  };
  struct Row {
    const char* name;
    std::vector<PermutationCheck> endpoints;
    std::string expected;
  };
  // Column 1 is listed as Dense and later as FirstRow, and selecting it passes because the Dense
  // entry is met first. The order rows combine faults with different messages, so the text shows
  // which was found first: in "selector first", column 2 is substituted while the receiving side
  // and the phase both read witness column 0. In "endpoint order" the second endpoint lacks a send
  // selector, but the first one's LastRow column is reported.
  const Row rows[] = {
      {"no selectors", {endpoint({}, {})}, "ok"},
      {"recv without send", {endpoint({}, 3)}, logup("paired bus has recv_selector without send selector")},
      {"first entry counts", {endpoint(1, 3)}, "ok"},
      {"dense sparse cadence segments", {endpoint(6, 7), endpoint(8, {})}, "ok"},
      {"witness selector", {endpoint(0, {})}, logup(kWitness)},
      {"witness recv", {endpoint(3, 9)}, logup(kWitness)},
      {"first row", {endpoint(2, {})}, logup(kSubstituted)},
      {"last row recv", {endpoint(3, 4)}, logup(kSubstituted)},
      {"custom phase", {endpoint({}, {}, {src(SourceKind::PhaseColumn{5})})}, logup(kSubstituted)},
      {"witness phase", {endpoint({}, {}, {src(SourceKind::Column{0}), src(SourceKind::PhaseColumn{0})})},
       logup(kWitness)},
      // Selector before recv_selector before phases; endpoints in order.
      {"selector first", {endpoint(2, 0, {src(SourceKind::PhaseColumn{0})})}, logup(kSubstituted)},
      {"recv before phase", {endpoint(3, 0, {src(SourceKind::PhaseColumn{2})})}, logup(kWitness)},
      {"endpoint order", {endpoint(4, {}), endpoint({}, 1)}, logup(kSubstituted)},
  };
  for (const Row& r : rows) EXPECT_EQ(message(check_bus_selectors(r.endpoints, fixed)), r.expected) << r.name;
}

TEST(CheckBusIds, GraphicBytesThenOneKindPerId) {
  const char* kGraphic =
      "bus_id has a non-graphic byte; bus ids must be graphic ASCII (0x21..=0x7E). A space, zero-width, or homoglyph "
      "byte forges a visually identical second bus that balances on its own";
  const char* kMixed = "bus_id has mixed BusKind across endpoints; all endpoints must agree on Permutation or Lookup";
  auto e = [](std::string id, BusKind kind) { return PermutationCheck{std::move(id), sends_of(kind, {})}; };
  const BusKind P = BusKind::Permutation, L = BusKind::Lookup;
  struct Row {
    const char* name;
    std::vector<PermutationCheck> endpoints;
    std::string expected;
  };
  // The rows sit on both edges of the range: '!' is 0x21 and '~' is 0x7E, while space is 0x20 and
  // 0x7f is one too high. An empty id has no byte to reject. In "mixed" the two "x" endpoints are
  // separated by "y", so comparing neighbours would miss the clash.
  const Row rows[] = {
      {"empty id", {e("", P)}, "ok"},
      {"graphic range", {e("!~azAZ09::", P)}, "ok"},
      {"space", {e("a b", P)}, logup(kGraphic)},
      {"0x7f", {e("a\x7f", P)}, logup(kGraphic)},
      {"high byte", {e("\xc3\xa9", L)}, logup(kGraphic)},
      {"same id same kind", {e("x", L), e("x", L)}, "ok"},
      {"mixed", {e("x", P), e("y", L), e("x", L)}, logup(kMixed)},
      // Every id is checked for bytes before any kinds are compared.
      {"bytes before kinds", {e("x", P), e("x", L), e("a b", P)}, logup(kGraphic)},
  };
  for (const Row& r : rows) EXPECT_EQ(message(check_bus_ids(r.endpoints)), r.expected) << r.name;

  // Endpoints of different tables come as one list of pointers.
  const PermutationCheck a = e("link", P), b = e("link", L);
  // Each endpoint is valid alone; the clash shows only when the two are judged in one call.
  const PermutationCheck* both[] = {&a, &b};
  EXPECT_EQ(message(check_bus_ids(both)), logup(kMixed));
}

TEST(ServiceSpec, SlotsBecomeSourcesInOrder) {
  const std::string svc = "Protocol error (service): ";
  const char* kRanks = "Permutation schema needs exactly one EmitRank slot; Lookup schema must have none";
  const char* kValues = "value column count does not match the schema's Value slots";
  using S = ServiceSlot;
  // The Value slots take the columns in order, 7 for "a" and 9 for "b", and the rank and constant
  // slots between them use up none. The constant 9 << 64 has only high bits, so cutting it to 64
  // bits would leave zero.
  const ServiceSchema link{{{S::Value{"a"}}, {S::EmitRank{}}, {S::Constant{u128{9} << 64, "c"}}, {S::Value{"b"}}},
                           "int_arith_link",
                           BusKind::Permutation};
  const uint64_t cols[] = {7, 9};
  const Result<PermutationCheckSpec> r = service_spec(link, cols, EmitSide::Service, 4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, BusKind::Permutation);
  // The last argument of service_spec becomes the send selector; the receiving side and the waiver
  // stay unset.
  EXPECT_EQ(r->selector, 4u);
  EXPECT_FALSE(r->recv_selector.has_value());
  EXPECT_FALSE(r->clock_waiver_reason.has_value());
  const std::vector<BusSource> expected = {src(SourceKind::Column{7}, "a"),
                                           src(SourceKind::EmitRank{EmitSide::Service}, "zorna_emit_rank"),
                                           src(SourceKind::Constant{u128{9} << 64}, "c"),
                                           src(SourceKind::Column{9}, "b")};
  EXPECT_EQ(r->sources, expected);
  // The EmitRank slot has become a clock source, which is why this Permutation spec passes without
  // a waiver.
  EXPECT_TRUE(check_clock_waiver(*r).ok());

  // A Lookup needs no clock, so a schema without slots is valid and gives a spec without sources.
  const ServiceSchema empty_lookup{{}, "t", BusKind::Lookup};
  const Result<PermutationCheckSpec> lookup = service_spec(empty_lookup, {}, EmitSide::Service, 0);
  ASSERT_TRUE(lookup.ok());
  EXPECT_TRUE(lookup->sources.empty());
  EXPECT_TRUE(check_clock_waiver(*lookup).ok());
  // One column is offered for zero Value slots, so a surplus column is an error and is not
  // dropped.
  EXPECT_EQ(service_spec(empty_lookup, std::vector<uint64_t>{1}, EmitSide::Service, 0).error().message(), svc + kValues);
  const ServiceSchema no_rank{{{S::Value{"a"}}}, "t", BusKind::Permutation};
  EXPECT_EQ(service_spec(no_rank, std::vector<uint64_t>{1}, EmitSide::Request, 0).error().message(), svc + kRanks);
  // The rank count is judged before the value count.
  const ServiceSchema two_ranks{{{S::EmitRank{}}, {S::EmitRank{}}}, "t", BusKind::Permutation};
  // This call breaks both rules, with two ranks and one column for zero Value slots, so the
  // message shows the order.
  EXPECT_EQ(service_spec(two_ranks, std::vector<uint64_t>{1}, EmitSide::Service, 0).error().message(), svc + kRanks);
  // No columns are passed and none are needed, which leaves the single rank slot as the only
  // fault.
  const ServiceSchema lookup_rank{{{S::EmitRank{}}}, "t", BusKind::Lookup};
  EXPECT_EQ(service_spec(lookup_rank, {}, EmitSide::Service, 0).error().message(), svc + kRanks);
}

}  // namespace
}  // namespace morvat
