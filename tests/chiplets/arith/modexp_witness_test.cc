/*
 * Checks a C++ trace generator for 2048-bit modular exponentiation in two ways. With random
 * operands, its columns are expanded into virtual cells, compared with a script's rows at sampled
 * positions, then fed to the constraint evaluator, which must give zero for each root. A second
 * test uses operands whose answer is known by hand.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "chiplets/arith/modexp_chiplet.h"
#include "program/ast_evaluator.h"
#include "program/table_column_sources.h"
#include "tests/chiplets/arith/modexp_rows.h"
#include "tests/support/chiplet_rows.h"
#include "tests/support/modexp_witness.h"

namespace morvat {
namespace {

const ModexpChiplet& chiplet() {
  static const ModexpChiplet* c = new ModexpChiplet(std::move(ModexpChiplet::create()).value());
  return *c;
}

test::Limbs2048 limbs_of(const std::string& hex) {
  test::Limbs2048 l{};
  for (size_t j = 0; j < 64; ++j) {
    // Limbs are cut from the right end, least significant first, so a short string leaves the
    // upper limbs zero. With nine digits "123456789", j = 0 takes "23456789", j = 1 takes "1", and
    // from j = 2 on end is 0 and nothing is parsed.
    const size_t end = hex.size() >= 8 * j ? hex.size() - 8 * j : 0;
    const size_t begin = end >= 8 ? end - 8 : 0;
    if (end > begin) l[j] = static_cast<uint32_t>(std::stoul(hex.substr(begin, end - begin), nullptr, 16));
  }
  return l;
}

// The C++ witness generator against the Python rows, cell by cell at a few
// rows, and every root on every row of the whole trace.
TEST(ModexpWitness, AgreesWithTheScriptAndSatisfiesEveryRow) {
  std::mt19937_64 rng(99);
  const auto [base_hex, modulus_hex] = test::random_operands(rng);
  const test::ModexpWitness w = test::modexp_witness(limbs_of(base_hex), limbs_of(modulus_hex));
  const std::vector<TraceColumn> cols = w.columns();
  const ChipletDef& d = chiplet().chiplet_circuit.definition;
  const std::vector<PolyVariant> sources = table_column_sources(d, cols).value();
  const test::ChipletRows rows(sources, kModexpRows);

  const std::vector<uint64_t> sample = {0, 31, 32, 543, 1000};
  const test::ModexpRows script = test::modexp_rows(chiplet(), base_hex, modulus_hex, sample);
  const std::string result = test::hex_of_limbs({w.result.begin(), w.result.end()});
  // hex_of_limbs pads each limb to eight digits, so leading zeros are stripped before comparing
  // with the script's unpadded number.
  EXPECT_EQ(result.substr(result.find_first_not_of('0')), script.result_hex);
  for (uint64_t r : sample)
    for (uint64_t c = 0; c < d.num_columns; ++c) ASSERT_EQ(rows.at(c, r), script.rows.at(r)[c]) << r << " " << c;

  const AstEvaluator ev = *AstEvaluator::create(d.constraint_ast);
  for (uint64_t r = 0; r < kModexpRows; ++r) {
    const std::vector<B256> roots = rows.roots_at(ev, r);
    for (size_t k = 0; k < roots.size(); ++k) ASSERT_TRUE(roots[k].is_zero()) << "row " << r << " root " << k;
  }
}

// 2^2048 is 1 modulo 2^2048 - 1, and 65537 = 32 * 2048 + 1, so the power comes back to 2, the base
// itself.
TEST(ModexpWitness, BaseTwoModuloAllOnes) {
  test::Limbs2048 base{}, modulus{};
  base[0] = 2;
  modulus.fill(0xffffffffu);
  const test::ModexpWitness w = test::modexp_witness(base, modulus);
  EXPECT_EQ(w.result, base);
  EXPECT_EQ(test::modexp_65537(base, modulus), base);
  EXPECT_EQ(w.cells.size(), 3446u);
}

}  // namespace
}  // namespace morvat
