#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "chiplets/arith/modexp_chiplet.h"
#include "program/ast_evaluator.h"
#include "tests/chiplets/arith/modexp_rows.h"

namespace morvat {
namespace {

const ModexpChiplet& chiplet() {
  static const ModexpChiplet* c = new ModexpChiplet(std::move(ModexpChiplet::create()).value());
  return *c;
}

const AstEvaluator& evaluator() {
  static const AstEvaluator* e = new AstEvaluator(*AstEvaluator::create(chiplet().chiplet_circuit.definition.constraint_ast));
  return *e;
}

// The roots that do not vanish on (row, row + 1).
std::set<size_t> failing(const test::ModexpRows& t, uint64_t row) {
  const std::vector<B256>& cur = t.rows.at(row);
  const std::vector<B256>& next = t.rows.at((row + 1) % kModexpRows);
  const std::vector<B256> roots = evaluator().evaluate_roots({cur, next});
  std::set<size_t> out;
  for (size_t r = 0; r < roots.size(); ++r)
    if (!roots[r].is_zero()) out.insert(r);
  return out;
}

const std::vector<uint64_t> kEdges = {0, 30, 31, 511, 542, 543, 1023};

std::vector<uint64_t> with_next(const std::vector<uint64_t>& rows) {
  std::set<uint64_t> all;
  for (uint64_t r : rows) {
    all.insert(r);
    all.insert((r + 1) % kModexpRows);
  }
  return {all.begin(), all.end()};
}

std::string all_ones_modulus() { return std::string(512, 'f'); }

TEST(ModexpTrace, HonestWindowsVanishForBaseTwo) {
  const test::ModexpRows t = test::modexp_rows(chiplet(), "2", all_ones_modulus(), with_next(kEdges));
  EXPECT_EQ(t.result_hex, "2");  // 2^65537 mod (2^2048 - 1) = 2^(65537 mod 2048)
  for (uint64_t r : kEdges) EXPECT_EQ(failing(t, r), std::set<size_t>{}) << "rows " << r << ", " << r + 1;
  // Row 543 offers out = 2 on the bus.
  const ModexpLayout& l = chiplet().layout;
  const std::vector<B256>& row = t.rows.at(543);
  EXPECT_EQ(row[l.emit], B256::one());
  EXPECT_EQ(row[l.limbs[ModexpLayout::kOut].at(0)], B256::from_b128(tower_to_poly(B128{2, 0})));
  for (uint64_t j = 1; j < 64; ++j) EXPECT_TRUE(row[l.limbs[ModexpLayout::kOut].at(j)].is_zero());
}

TEST(ModexpTrace, HonestWindowsVanishForRandomOperands) {
  std::mt19937_64 rng(2048);
  for (int trial = 0; trial < 2; ++trial) {
    const auto [base, modulus] = test::random_operands(rng);
    const test::ModexpRows t = test::modexp_rows(chiplet(), base, modulus, with_next(kEdges));
    for (uint64_t r : kEdges) EXPECT_EQ(failing(t, r), std::set<size_t>{}) << "rows " << r << ", " << r + 1;
  }
}

// Roots by family: the limb rule i of limb j, and the ranges of the later
// families.
size_t limb_rule(uint64_t j, uint64_t rule) { return 18 + 10 * j + (rule - 1); }
constexpr size_t kSide1 = 665 + 1428;
constexpr size_t kGapAddition = 3681;

TEST(ModexpTrace, TamperingIsCaught) {
  std::mt19937_64 rng(65537);
  const auto [base, modulus] = test::random_operands(rng);
  const std::vector<uint64_t> rows = with_next({29, 30, 31, 32, 510, 511, 542, 543});
  test::ModexpRows t = test::modexp_rows(chiplet(), base, modulus, rows);
  const ModexpLayout& l = chiplet().layout;
  auto bump = [&](uint64_t row, uint64_t column) { t.rows.at(row)[column] += B256::one(); };

  // base changed on one row: rule 1 of that limb on the pair before and after.
  bump(511, l.limbs[ModexpLayout::kBase].at(7));
  EXPECT_TRUE(failing(t, 510).count(limb_rule(7, 1)));
  EXPECT_TRUE(failing(t, 511).count(limb_rule(7, 1)));
  bump(511, l.limbs[ModexpLayout::kBase].at(7));

  // acc changed inside a block: rule 3 (and the acc word where it reads it).
  bump(30, l.limbs[ModexpLayout::kAcc].at(5));
  EXPECT_TRUE(failing(t, 29).count(limb_rule(5, 3)));
  EXPECT_TRUE(failing(t, 30).count(limb_rule(5, 3)));
  bump(30, l.limbs[ModexpLayout::kAcc].at(5));
  // Across a block end rule 3 is off and rule 7 ties the new acc to out.
  bump(32, l.limbs[ModexpLayout::kAcc].at(5));
  EXPECT_FALSE(failing(t, 31).count(limb_rule(5, 3)));
  EXPECT_TRUE(failing(t, 31).count(limb_rule(5, 7)));
  EXPECT_TRUE(failing(t, 32).count(limb_rule(5, 3)));
  bump(32, l.limbs[ModexpLayout::kAcc].at(5));

  // The offered result changed on row 543 breaks the out rules.
  bump(543, l.limbs[ModexpLayout::kOut].at(0));
  EXPECT_FALSE(failing(t, 542).empty());
  bump(543, l.limbs[ModexpLayout::kOut].at(0));
  for (uint64_t r : {29, 30, 31, 32, 510, 511, 542, 543}) EXPECT_EQ(failing(t, r), std::set<size_t>{}) << r;
}

// out + modulus with the quotient one less keeps every product: only the gap
// addition refuses it, at the block's end.
TEST(ModexpTrace, UnreducedOutIsCaughtByTheGapAddition) {
  std::mt19937_64 rng(17);
  const auto [base, modulus] = test::random_operands(rng, true);
  const test::ModexpRows t = test::modexp_rows(chiplet(), base, modulus, with_next({62, 63, 64}), "--unreduced 1");
  EXPECT_EQ(failing(t, 62), std::set<size_t>{});
  const std::set<size_t> end = failing(t, 63);
  ASSERT_FALSE(end.empty());
  for (size_t r : end) EXPECT_GE(r, kGapAddition) << r;
}

// Side 1 computing (q + 1) * modulus + out: the digits the two sides need
// differ, and a position equation of side 1 fails.
TEST(ModexpTrace, SidesThatDisagreeAreCaught) {
  std::mt19937_64 rng(19);
  const auto [base, modulus] = test::random_operands(rng);
  const test::ModexpRows t = test::modexp_rows(chiplet(), base, modulus, with_next({32, 33}), "--skew 1");
  bool position = false;
  for (uint64_t r : {32, 33})
    for (size_t root : failing(t, r)) {
      position = position || (root >= kSide1 + 1424 && root < kSide1 + 1428);
      EXPECT_GE(root, kSide1) << r;  // side 0 and the shared rules hold
    }
  EXPECT_TRUE(position);
}

}  // namespace
}  // namespace morvat
