/*
 * Checks the tables that turn linear maps over B256 into byte lookups. linearized_basis_images
 * takes a map given by its values on the tower basis and lists its values on the polynomial unit
 * vectors; build_byte_sliced_table packs such a list so that apply sums the entries chosen by the
 * bits of a 32-byte value. The Frobenius tables are compared with repeated squaring, and the split
 * functions with the two B128 coordinates.
 */
#include "field/linearized_tables.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/result.h"

namespace morvat {
namespace {

// Braced initialisers are evaluated left to right, so the order of the draws is fixed and a seed
// gives one sequence of values.
B128 rnd128(std::mt19937_64& g) { return {g(), g()}; }
B256 rnd256(std::mt19937_64& g) { return {rnd128(g), rnd128(g)}; }

TEST(ByteSlicedTable, FillsTheGroupsAndAppliesCombinations) {
  std::mt19937_64 rng(41);
  std::vector<B256> vals(256);
  for (auto& v : vals) v = rnd256(rng);
  const struct {
    size_t n;
    size_t filled;
  } cases[] = {{128, 16}, {256, 32}, {100, 12}, {7, 0}, {300, 32}};
  // Only whole groups of eight fill a table, up to 32 tables: n = 100 gives 100 / 8 = 12, n = 7
  // gives none, and n = 300 stops at 32, which needs no more than the 256 values supplied.
  for (const auto& c : cases) {
    const ByteSlicedTable t = build_byte_sliced_table(vals, c.n);
    ASSERT_EQ(t.tables.size(), 32u);
    for (size_t p = 0; p < 32; ++p) {
      if (p < c.filled) {
        EXPECT_EQ(t.tables[p][0], B256::zero());
        EXPECT_EQ(t.tables[p][1], vals[8 * p]);
        B256 sum;
        for (size_t b = 0; b < 8; ++b) sum += vals[8 * p + b];
        // Entry m of a table is the sum of the group's values at the set bits of m, so entry 255
        // sums all eight.
        EXPECT_EQ(t.tables[p][255], sum);
      } else {
        for (const B256& e : t.tables[p]) ASSERT_TRUE(e.is_zero()) << "n " << c.n << " table " << p;
      }
    }
  }
  const ByteSlicedTable t = build_byte_sliced_table(vals, 256);
  for (int k = 0; k < 50; ++k) {
    std::array<uint8_t, 32> mask;
    for (auto& m : mask) m = static_cast<uint8_t>(rng());
    B256 want;
    for (size_t i = 0; i < 256; ++i)
      if ((mask[i / 8] >> (i % 8)) & 1) want += vals[i];
    ASSERT_EQ(t.apply(mask), want);
  }
  // A slice shorter than the groups it asks for.
  EXPECT_THROW(build_byte_sliced_table(std::span<const B256>(vals).first(100), 128), InternalFault);
}

TEST(LinearizedBasisImages, RowsOfAMapGivenOnTheTowerBasis) {
  const B256 base = {{5, 6}, {7, 8}};
  // With no table entries nothing is added to base, so each row equals it.
  const auto plain = linearized_basis_images(base, {}, 0, 256);
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(plain->size(), 256u);
  for (const B256& v : *plain) EXPECT_EQ(v, base);

  // table[i] = T_i in polynomial form: every image is the unit itself.
  std::vector<B256> tower(256);
  for (unsigned i = 0; i < 256; ++i)
    tower[i] = i < 128 ? B256{TOWER_TO_POLY[i], B128::zero()} : B256{B128::zero(), TOWER_TO_POLY[i - 128]};
  const auto id = linearized_basis_images(B256::zero(), tower, 0, 256);
  ASSERT_TRUE(id.ok());
  for (unsigned a = 0; a < 256; ++a) {
    const B128 u = detail::unit_b128(a % 128);
    const B256 unit = a < 128 ? B256{u, B128::zero()} : B256{B128::zero(), u};
    ASSERT_EQ((*id)[a], unit) << a;
  }

  // A random map L given on the tower basis, applied to polynomial-form values
  // through its images and a byte-sliced table.
  std::mt19937_64 rng(42);
  std::vector<B256> l(256);
  for (auto& v : l) v = rnd256(rng);
  const auto rows = linearized_basis_images(B256::zero(), l, 0, 256);
  ASSERT_TRUE(rows.ok());
  // rows[a] is L of the polynomial unit a. Summing rows over the polynomial bits of v must equal
  // summing l over the tower bits of v, since both are L(v).
  const ByteSlicedTable table = build_byte_sliced_table(*rows, 256);
  for (int k = 0; k < 50; ++k) {
    const B256 v = rnd256(rng);
    const auto tv = poly_to_tower(v).bytes();
    B256 want;
    for (size_t i = 0; i < 256; ++i)
      if ((tv[i / 8] >> (i % 8)) & 1) want += l[i];
    ASSERT_EQ(table.apply(v.bytes()), want);
  }
  // A short table only contributes the rows it has.
  const auto part = linearized_basis_images(B256::zero(), std::span<const B256>(l).first(3), 0, 1);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ((*part)[0], l[0]);  // e_0 = 1 = T_0
  // The range is half open within 0 to 256: 9 to 9 is empty, while an end of 257 faults.
  EXPECT_TRUE(linearized_basis_images(base, l, 9, 9)->empty());
  EXPECT_THROW(linearized_basis_images(base, l, 250, 257), InternalFault);
}

TEST(LinearizedTables, FrobeniusPowersFromTheTables) {
  const Result<LinearizedTables> built = build_linearized_tables();
  ASSERT_TRUE(built.ok());
  const LinearizedTables& lt = *built;
  EXPECT_EQ(lt.ready, 1);
  EXPECT_EQ(lt.t, B256::t());
  ASSERT_EQ(lt.frob_basis.size(), 128u);
  // frob_t[j] is t^(2^j) + t. As t^2 = t + kB256K, squaring again gives t^4 = t + kB256K +
  // kB256K^2, hence the sum expected at j = 2.
  EXPECT_EQ(lt.frob_t[0], B128::zero());
  EXPECT_EQ(lt.frob_t[1], kB256K);
  EXPECT_EQ(lt.frob_t[2], kB256K + kB256K.square());
  for (unsigned j = 0; j < 128; ++j) EXPECT_EQ(lt.frob_basis[0][j], B128::one());
  // Row 1 squares each unit: unit 1 is x, and x^2 is bit 2, the value 4.
  EXPECT_EQ(lt.frob_basis[1][1], (B128{4, 0}));

  std::mt19937_64 rng(43);
  const B256 z = rnd256(rng);
  B256 t_pow = B256::t(), z_pow = z;
  for (size_t j = 0; j < 128; ++j) {
    // Compared before squaring, so at step j both running values are the 2^j powers.
    ASSERT_EQ(lt.frobenius(B256::t(), j), t_pow) << j;
    ASSERT_EQ(lt.frobenius(z, j), z_pow) << j;
    ASSERT_EQ(lt.frob_t[j], (t_pow + B256::t()).c0);
    t_pow = B256::square(t_pow);
    z_pow = B256::square(z_pow);
  }
  // Beyond the table: the conjugate of t over B128.
  EXPECT_EQ(t_pow, B256::t() + B256::one());
  EXPECT_THROW(lt.frobenius(z, 128), InternalFault);
}

TEST(SplitB256, CoordinatesAndSlices) {
  const auto t = split_b256_into_b128(B256::t());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->first, B128::zero());
  EXPECT_EQ(t->second, B128::one());
  const auto one = split_b256_into_b128(B256::one());
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->first, B128::one());
  EXPECT_EQ(one->second, B128::zero());

  std::mt19937_64 rng(44);
  std::vector<B256> vals(37);
  for (auto& v : vals) v = rnd256(rng);
  const auto pairs = narrow_elements_to_b128(vals);
  ASSERT_TRUE(pairs.ok());
  ASSERT_EQ(pairs->size(), vals.size());
  for (size_t i = 0; i < vals.size(); ++i) {
    EXPECT_EQ((*pairs)[i].first, vals[i].c0);
    EXPECT_EQ((*pairs)[i].second, vals[i].c1);
  }
  EXPECT_TRUE(narrow_elements_to_b128({})->empty());
}

}  // namespace
}  // namespace morvat
