/*
 * Checks the 255 squaring wires of the ring switch against values computed directly from its
 * definition. ring_switch_coefficients condenses the statement's terms into d, using pad entries
 * and group weights, and prove_ring_switch folds d into a chain of wires. expect_chain_wires ties
 * the two together.
 */
#include "commit/outer/ring_switch.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/kernel_reference.h"

namespace morvat {
namespace {

using test::random_b256;

// Computes y^(2^k) by k squarings: k = 3 gives y^8, and k = 0 returns y.
B256 power_2k(B256 y, uint64_t k) {
  for (uint64_t i = 0; i < k; ++i) y = B256::square(y);
  return y;
}

OuterStatement chain_statement(std::vector<LinearizedTerm> terms, std::vector<std::vector<B256>> groups) {
  OuterStatement s;
  s.claim.linearized_tables = std::move(build_linearized_tables()).value();
  s.claim.linearized_terms = std::move(terms);
  s.claim.coefficient_groups = std::move(groups);
  return s;
}

// The chain runs from the last wire to the first, as in Horner's rule: wire 254 squares d[254],
// and each earlier wire squares its d plus the next wire's z. With three entries, wires[0].z would
// be (d0 + (d1 + d2^2)^2)^2 = d0^2 + d1^4 + d2^8.
void expect_chain_wires(std::span<const OuterWire> wires, std::span<const B256> d) {
  ASSERT_EQ(wires.size(), 255u);
  for (size_t i = 0; i < 255; ++i) {
    EXPECT_EQ(wires[i].x, wires[i].y);
    EXPECT_EQ(wires[i].z, B256::square(wires[i].x));
    EXPECT_EQ(wires[i].x, d[i] + (i + 1 < 255 ? wires[i + 1].z : B256{})) << i;
  }
}

TEST(RingSwitch, OneItemOfWeightOneIsItsFrobeniusPowers) {
  std::mt19937_64 rng(31);
  std::array<uint8_t, 32> key{7};
  const OneTimePad pad = OneTimePad::expand(key, 4);
  const B256 v = random_b256(rng);
  const OuterStatement s = chain_statement({{v, 2, 0}}, {std::vector<B256>(256, B256::one())});
  Result<WipingVector<B256>> d = ring_switch_coefficients(s, pad.entries());
  ASSERT_TRUE(d.ok());
  const B256 p = pad.entries()[2];
  // d is stored in reverse: d[254] holds p * v^2 and d[0] holds p * v^(2^255). Index 0 of a weight
  // list is not used.
  for (uint64_t i = 1; i <= 255; ++i) EXPECT_EQ((*d)[255 - i], p * power_2k(v, i)) << i;
  Result<WipingVector<OuterWire>> wires = prove_ring_switch(s, &pad);
  ASSERT_TRUE(wires.ok());
  expect_chain_wires(*wires, *d);
  // The chain's last output sums every d[j]^(2^(j + 1)).
  B256 closed;
  for (uint64_t j = 0; j < 255; ++j) closed += power_2k((*d)[j], j + 1);
  EXPECT_EQ((*wires)[0].z, closed);
  // Proving reads pad entries by index and must not consume any.
  EXPECT_EQ(pad.cursor(), 0u);
}

TEST(RingSwitch, GroupsSumTheirItemsWeighedByTheirLists) {
  std::mt19937_64 rng(32);
  std::array<uint8_t, 32> key{9};
  const OneTimePad pad = OneTimePad::expand(key, 6);
  std::vector<std::vector<B256>> groups(3, std::vector<B256>(256));
  // Steps of 1 to 3 leave gaps, so the lists mix zero and random weights; g[0] stays zero.
  for (auto& g : groups)
    for (size_t i = 1; i < 256; i += 1 + rng() % 3) g[i] = random_b256(rng);
  // Group 2 has no item; an item of value zero adds nothing.
  const std::vector<LinearizedTerm> terms = {
      {random_b256(rng), 0, 0}, {random_b256(rng), 5, 1}, {random_b256(rng), 3, 0}, {B256{}, 1, 1}};
  const OuterStatement s = chain_statement(terms, groups);
  Result<WipingVector<B256>> d = ring_switch_coefficients(s, pad.entries());
  ASSERT_TRUE(d.ok());
  for (uint64_t i = 1; i <= 255; ++i) {
    B256 want;
    for (const LinearizedTerm& t : terms) want += groups[t.group][i] * pad.entries()[t.wire] * power_2k(t.value, i);
    EXPECT_EQ((*d)[255 - i], want) << i;
  }
  Result<WipingVector<OuterWire>> wires = prove_ring_switch(s, &pad);
  ASSERT_TRUE(wires.ok());
  expect_chain_wires(*wires, *d);
}

TEST(RingSwitch, NoChainNoWiresAndMissingPadEntries) {
  OuterStatement none;
  Result<WipingVector<OuterWire>> empty = prove_ring_switch(none, nullptr);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  std::array<uint8_t, 32> key{1};
  const OneTimePad pad = OneTimePad::expand(key, 2);
  const OuterStatement s = chain_statement({{B256::one(), 2, 0}}, {std::vector<B256>(256, B256::one())});
  // The term reads wire 2, but a pad of 2 entries ends at wire 1. A null pad gives the same error
  // as soon as a term needs an entry.
  EXPECT_EQ(prove_ring_switch(s, &pad).error(), ProverError::protocol("outer", "lp05"));
  EXPECT_EQ(prove_ring_switch(s, nullptr).error(), ProverError::protocol("outer", "lp05"));
  // The chain without items: 255 zero wires.
  const OuterStatement bare = chain_statement({}, {});
  // Unlike the default statement above, this one has its linearized tables set, and that alone
  // makes a chain. With no terms there is no pad entry to read, so null is accepted.
  Result<WipingVector<OuterWire>> zeros = prove_ring_switch(bare, nullptr);
  ASSERT_TRUE(zeros.ok());
  ASSERT_EQ(zeros->size(), 255u);
  for (const OuterWire& w : *zeros) EXPECT_EQ(w, OuterWire{});
}

}  // namespace
}  // namespace morvat
