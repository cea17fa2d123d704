/*
 * Compares the bulk B256 kernels (dot products, pair sums, bit-plane offsets, table lookups and
 * subset sums) with plain loops, once for each kernel level. The loops multiply with the portable
 * product or only add, so the expected values do not come from the kernel being checked. The plane
 * offsets have the form the table-row kernel takes as its index.
 */
#include "field/b256_dot.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/field/kernel_levels.h"

namespace morvat {
namespace {

using DotTest = testing::KernelLevelTest;

// Every tail shape of the two- and four-term steps, and a long run whose
// unreduced sums carry many terms before their one reduction.
const size_t kLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17, 4099};

B256 random_b256(std::mt19937_64& rng) { return {{rng(), rng()}, {rng(), rng()}}; }

TEST_P(DotTest, SumsOfProductsMatchScalarProducts) {
  std::mt19937_64 rng(21);
  for (size_t n : kLengths) {
    std::vector<B128> f(n);
    std::vector<B256> a(n), w(n), v(n);
    for (size_t i = 0; i < n; ++i) {
      f[i] = {rng(), rng()};
      a[i] = random_b256(rng);
      w[i] = random_b256(rng);
      v[i] = random_b256(rng);
    }
    // The sums must start at zero, which is also the expected result for n = 0.
    B256 fw, fv, aw, av;
    for (size_t i = 0; i < n; ++i) {
      // The B128 factor is lifted into B256 so that one reference product serves both the mixed
      // and the full dot products.
      fw += detail::b256_mul_portable(B256::from_b128(f[i]), w[i]);
      fv += detail::b256_mul_portable(B256::from_b128(f[i]), v[i]);
      aw += detail::b256_mul_portable(a[i], w[i]);
      av += detail::b256_mul_portable(a[i], v[i]);
    }
    EXPECT_EQ(dot_b128_b256(f.data(), w.data(), n), fw) << n;
    EXPECT_EQ(dot_b256(a.data(), w.data(), n), aw) << n;
    B256 x, y;
    dot2_b128_b256(f.data(), w.data(), v.data(), n, x, y);
    EXPECT_EQ(x, fw) << n;
    EXPECT_EQ(y, fv) << n;
    // x and y still hold the previous results, so the kernel must overwrite its outputs; adding to
    // them would fail here.
    dot2_b256(a.data(), w.data(), v.data(), n, x, y);
    EXPECT_EQ(x, aw) << n;
    EXPECT_EQ(y, av) << n;
  }
}

TEST_P(DotTest, PairSums) {
  std::mt19937_64 rng(22);
  for (size_t n : kLengths) {
    std::vector<B256> a(2 * n), b(2 * n);
    for (auto& e : a) e = random_b256(rng);
    for (auto& e : b) e = random_b256(rng);
    // Sums over even entries, over odd entries, and over products of the pair sums. Adding all
    // three leaves the cross terms a0 * b1 + a1 * b0, as in a Karatsuba step.
    B256 want[3];
    for (size_t i = 0; i < n; ++i) {
      want[0] += detail::b256_mul_portable(a[2 * i], b[2 * i]);
      want[1] += detail::b256_mul_portable(a[2 * i + 1], b[2 * i + 1]);
      want[2] += detail::b256_mul_portable(a[2 * i] + a[2 * i + 1], b[2 * i] + b[2 * i + 1]);
    }
    B256 got[3];
    pair_dots_b256(a.data(), b.data(), n, got);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(got[k], want[k]) << n << " sum " << k;
  }
}

// Bit p of row r, low word first.
bool row_bit(const B128& r, unsigned p) { return ((p < 64 ? r.lo >> p : r.hi >> (p - 64)) & 1) != 0; }

TEST_P(DotTest, StridedPlaneOffsetsMatchBitByBit) {
  std::mt19937_64 rng(23);
  const struct {
    size_t stride, phases;
  } shapes[] = {{8, 1}, {8, 2}, {8, 3}, {8, 8}, {8, 9}, {16, 16}, {16, 5}, {64, 64}, {64, 63}};
  for (const auto& sh : shapes) {
    // The last row read is (phases - 1) + 7 * stride, so this size is exact. Stride 8 with 9
    // phases needs 65 rows, and row 8 then serves both phase 0 and phase 8.
    std::vector<B128> rows(sh.phases + 7 * sh.stride);
    for (auto& r : rows) r = {rng(), rng()};
    // The fill value is larger than any valid offset (at most 32 * 255 = 8160), so an entry left
    // unwritten is caught.
    std::vector<uint16_t> got(128 * sh.phases, 0xeeee);
    plane_offsets_strided(rows.data(), sh.stride, sh.phases, got.data());
    for (size_t k = 0; k < sh.phases; ++k)
      for (unsigned p = 0; p < 128; ++p) {
        // Bit q comes from the row q strides on. The factor 32 is the size of a B256, making the
        // result a byte offset into a table of 256: rows 0 and 2 set gives 5, so offset 160.
        unsigned want = 0;
        for (unsigned q = 0; q < 8; ++q) want |= static_cast<unsigned>(row_bit(rows[k + sh.stride * q], p)) << q;
        ASSERT_EQ(got[128 * k + p], 32 * want) << "stride " << sh.stride << " phase " << k << " plane " << p;
      }
  }
}

TEST_P(DotTest, PhaseTableRowsMatchDirectSums) {
  std::mt19937_64 rng(24);
  const struct {
    size_t count, phases, planes;
  } shapes[] = {{1, 9, 128}, {2, 9, 128}, {3, 9, 128}, {4, 9, 128}, {4, 17, 128}, {4, 33, 128}, {4, 65, 128}, {2, 17, 128}, {2, 33, 128}, {2, 65, 128}, {3, 1, 128},
                {3, 2, 5}, {4, 9, 7}, {1, 1, 1}};
  for (const auto& sh : shapes) {
    std::vector<B256> tables(256 * sh.count), acc(sh.phases * sh.planes);
    for (auto& e : tables) e = random_b256(rng);
    // The accumulator starts with random values because the kernel adds to it and must not clear
    // it.
    for (auto& e : acc) e = random_b256(rng);
    std::vector<uint16_t> index(sh.count * sh.phases * sh.planes);
    for (auto& b : index) b = static_cast<uint16_t>(32 * (rng() % 256));
    std::vector<B256> want = acc;
    // The two layouts differ: index runs by table, phase, then plane, while acc runs by plane,
    // then phase. With 9 phases and 7 planes, table 1, phase 2, plane 3 reads index[80] and adds
    // to acc[29].
    for (size_t p = 0; p < sh.planes; ++p)
      for (size_t k = 0; k < sh.phases; ++k)
        for (size_t h = 0; h < sh.count; ++h)
          want[p * sh.phases + k] += tables[256 * h + index[(h * sh.phases + k) * sh.planes + p] / 32];
    add_phase_table_rows_b256(tables.data(), sh.count, index.data(), sh.phases, sh.planes, acc.data());
    EXPECT_EQ(acc, want) << sh.count << " tables, " << sh.phases << " phases, " << sh.planes << " planes";
  }
}

TEST_P(DotTest, SubsetSumsOfEightWeights) {
  std::mt19937_64 rng(25);
  B256 w[8];
  for (auto& e : w) e = random_b256(rng);
  // The table is filled beforehand so that entry 0, the empty sum, must be written as zero. Entry
  // 5 is w[0] + w[2].
  std::vector<B256> table(256, random_b256(rng));
  subset_sums8_b256(w, table.data());
  for (unsigned s = 0; s < 256; ++s) {
    B256 want;
    for (unsigned i = 0; i < 8; ++i)
      if ((s >> i) & 1) want += w[i];
    EXPECT_EQ(table[s], want) << s;
  }
}

INSTANTIATE_KERNEL_LEVELS(DotTest);

}  // namespace
}  // namespace morvat
