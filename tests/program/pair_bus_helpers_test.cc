/*
 * Checks how pair_bus_helpers groups bus endpoints into helper slots. One test compares exact slot
 * lists for short strings of P and L at given degrees; the other checks structural rules on a
 * longer mixed string. Both build their input with endpoints_of, so an endpoint's index is its
 * character's position.
 */
#include "program/pair_bus_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvat {
namespace {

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

// The initialisers run paired, second, first, lookup. With second ahead of first and both
// uint64_t, a swap would still compile.
HelperSlot single(uint64_t first, bool lookup = false) { return {0, 0, first, lookup}; }
HelperSlot pair(uint64_t first, uint64_t second) { return {1, second, first, false}; }

struct PairCase {
  const char* kinds;  // P = Permutation, L = Lookup
  uint64_t degree;
  std::vector<HelperSlot> expected;
};

TEST(PairBusHelpers, Table) {
  // Pairs appear from degree 4 on, and higher degrees still join only two endpoints. A pair may
  // reach over a Lookup, and slots are ordered by their first endpoint: PLPP at degree 4 gives 0
  // with 2, then 1, then 3 alone.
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
        // Below degree 4 a pair is an error; whether pairs do form from 4 on is left to the table.
        EXPECT_GE(d, 4u);
      }
    }
    for (int n : seen) EXPECT_EQ(n, 1);
  }
}

}  // namespace
}  // namespace morvat
