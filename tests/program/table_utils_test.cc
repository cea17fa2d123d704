/*
 * Pins small helpers that work on table plans and bus endpoints: pairing endpoints into helper
 * slots, sizing a committed row, spotting narrow columns and resolving claim references into
 * pointers. It also covers the row-count rule of Instance. Most cases are literal inputs with
 * expected values worked out by hand, while one pairing test checks general properties over a
 * longer mix of kinds.
 */
#include "program/table_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program/instance.h"

namespace morvat {
namespace {

// Only 'L' makes a Lookup; any other letter becomes a Permutation. The position in the string is
// the endpoint index that the slots refer to.
std::vector<PermutationCheck> endpoints_of(const std::string& kinds) {
  std::vector<PermutationCheck> out;
  for (char k : kinds) {
    PermutationCheck p;
    p.bus_id = std::string("bus_") + k;
    p.spec.kind = k == 'L' ? BusKind::Lookup : BusKind::Permutation;
    out.push_back(std::move(p));
  }
  return out;
}

// The initializer order is paired, second, first, lookup, so `second` comes before `first`. An
// unpaired slot keeps second at 0, which is not a reference to endpoint 0; check `paired` before
// reading it.
HelperSlot single(uint64_t first, bool lookup = false) { return {0, 0, first, lookup}; }
HelperSlot pair(uint64_t first, uint64_t second) { return {1, second, first, false}; }

struct PairCase {
  const char* kinds;  // P = Permutation, L = Lookup
  uint64_t degree;
  std::vector<HelperSlot> expected;
};

TEST(PairBusHelpers, Table) {
  // Pairing starts at degree 4 and joins each free Permutation with the next one, skipping
  // Lookups. "PLPP" at degree 4 joins 0 with 2, keeps Lookup 1 alone and leaves 3 without a
  // partner. Slots are listed by their first endpoint, so the order is 0, 1, 3.
  const std::vector<PairCase> cases = {
      {"", 2, {}},
      {"", 5, {}},
      {"PPPP", 3, {single(0), single(1), single(2), single(3)}},
      {"PPPP", 4, {pair(0, 1), pair(2, 3)}},
      {"PPPPP", 4, {pair(0, 1), pair(2, 3), single(4)}},
      {"PLPP", 4, {pair(0, 2), single(1, true), single(3)}},
      {"PLPP", 3, {single(0), single(1, true), single(2), single(3)}},
      {"LL", 9, {single(0, true), single(1, true)}},
      {"LPLP", 15, {single(0, true), pair(1, 3), single(2, true)}},
      {"P", 4, {single(0)}},
      {"PPP", 1, {single(0), single(1), single(2)}},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(std::string(c.kinds) + " degree " + std::to_string(c.degree));
    std::vector<PermutationCheck> eps = endpoints_of(c.kinds);
    EXPECT_EQ(pair_bus_helpers(eps, c.degree), c.expected);
  }
}

// Every endpoint lands in exactly one slot, and a pair is two Permutations.
TEST(PairBusHelpers, CoversEveryEndpointOnce) {
  // Eleven Permutations and five Lookups. The odd number leaves one Permutation alone however they
  // are paired, so both slot forms occur at the higher degrees.
  const std::string kinds = "PPLPLLPPPLPPPLPP";
  std::vector<PermutationCheck> eps = endpoints_of(kinds);
  for (uint64_t d : {2, 3, 4, 7}) {
    std::vector<int> seen(kinds.size(), 0);
    for (const HelperSlot& s : pair_bus_helpers(eps, d)) {
      ++seen[s.first];
      EXPECT_EQ(s.lookup, kinds[s.first] == 'L');
      if (s.paired) {
        ++seen[s.second];
        EXPECT_EQ(kinds[s.first], 'P');
        EXPECT_EQ(kinds[s.second], 'P');
        EXPECT_LT(s.first, s.second);
        EXPECT_GE(d, 4u);
      }
    }
    // A count of 0 would be a lost endpoint, and 2 one that was placed twice.
    for (int n : seen) EXPECT_EQ(n, 1);
  }
}

TEST(RowBytes, SumsColumnTypesAndHelperColumns) {
  RingSwitchPlan plan;
  plan.column_types = {ColumnType::Bit, ColumnType::B16, ColumnType::B128};
  plan.helper_polys = 2;
  // A Bit column takes a whole byte, and each helper polynomial takes 16: 1 + 2 + 16 + 2 * 16 =
  // 51.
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
  // The argument 1 turns on zero knowledge and 3 is the number of helper columns. Bit and B16 are
  // both raised to 4 bytes, so the sum is 4 + 4 + 8 + 16, then 16 for noise and 48 for helpers, 96
  // in total.
  RingSwitchPlan plan = RingSwitchPlan::create(layout, std::nullopt, 1, 3, marks).value();
  EXPECT_EQ(row_bytes(plan), 4u + 4 + 8 + 16 + 16 + 3 * 16);
}

TEST(HasNarrowColumns, LooksAtUnitTypes) {
  std::vector<uint8_t> marks(2, 0);
  const std::vector<ColumnType> wide = {ColumnType::B128, ColumnType::B128};
  // The noise column and the two helpers are present here too, and they do not count as narrow.
  EXPECT_FALSE(has_narrow_columns(RingSwitchPlan::create(wide, std::nullopt, 1, 2, marks).value()));
  const std::vector<ColumnType> narrow = {ColumnType::B128, ColumnType::B32};
  EXPECT_TRUE(has_narrow_columns(RingSwitchPlan::create(narrow, std::nullopt, 0, 0, marks).value()));
  EXPECT_FALSE(has_narrow_columns(RingSwitchPlan{}));
}

TEST(GatherClaimRefs, ResolvesTriples) {
  const B256 e[4] = {B256::zero(), B256::one(), B256::t(), B256::one() + B256::t()};
  ClaimRefRecord<B256> record;
  record.element_lists = {{&e[0], &e[1]}, {&e[2], &e[3], &e[1]}};
  // A reference reads as list of the first element, list of the second, position in that second
  // list, and a number passed through. The first element is the head of its list. So {0, 1, 2, 7}
  // takes lists[0][0] = &e[0] and lists[1][2] = &e[1], and keeps 7.
  record.refs = {{0, 1, 2, 7}, {1, 0, 1, 9}, {1, 1, 0, 0}};
  std::vector<ClaimRefTriple<B256>> got = gather_claim_refs(record);
  ASSERT_EQ(got.size(), 3u);
  // The triples hold pointers taken from the lists, so the array must outlive them.
  EXPECT_EQ(got[0], (ClaimRefTriple<B256>{&e[0], &e[1], 7}));
  EXPECT_EQ(got[1], (ClaimRefTriple<B256>{&e[2], &e[1], 9}));
  EXPECT_EQ(got[2], (ClaimRefTriple<B256>{&e[2], &e[2], 0}));
  EXPECT_TRUE(gather_claim_refs(ClaimRefRecord<B256>{}).empty());
}

TEST(GatherClaimRefs, OutOfRangeIsAFault) {
  const B256 x = B256::one();
  ClaimRefRecord<B256> base;
  base.element_lists = {{&x}, {}};
  // In order: first list missing, second list missing, position past the end of a one-element
  // list, first list empty and so without a head, second list empty.
  const ClaimRef bad[] = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 1, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}};
  for (const ClaimRef& r : bad) {
    ClaimRefRecord<B256> record = base;
    record.refs = {r};
    EXPECT_THROW(gather_claim_refs(record), InternalFault);
  }
}

TEST(Instance, RowCountMustBeAPowerOfTwo) {
  Instance i = Instance::create(8, {B256::one()});
  EXPECT_EQ(i.num_rows, 8u);
  EXPECT_EQ(i.public_inputs.size(), 1u);
  EXPECT_EQ(Instance::create(1, {}).num_rows, 1u);
  // 2^63 is the largest power of two that fits the type, and 1 = 2^0 is the smallest one allowed.
  EXPECT_EQ(Instance::create(uint64_t{1} << 63, {}).num_rows, uint64_t{1} << 63);
  // Zero needs its own check, since the usual test n & (n - 1) == 0 accepts it.
  for (uint64_t bad : {uint64_t{0}, uint64_t{3}, uint64_t{6}, (uint64_t{1} << 63) + 1}) {
    try {
      (void)Instance::create(bad, {});
      // Reached only if create returned normally. The try block is used in place of EXPECT_THROW
      // so that the message can be compared too.
      ADD_FAILURE() << bad;
    } catch (const InternalFault& f) {
      EXPECT_EQ(f.message(), "Program trace height must be power of 2");
    }
  }
}

}  // namespace
}  // namespace morvat
