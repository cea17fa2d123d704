/*
 * Checks the split form of 16-bit cells against plain B16 arithmetic. Cells start as rows of eight
 * lanes, split16_from_rows packs two rows into each 32-byte unit, split16_layer runs one butterfly
 * layer in place with one table per block, and split16_to_lanes writes each lane out as a run of
 * its own at a given stride. The tests compare the tables' products, the round trip and single
 * layers in both directions.
 */
#include "field/lane_ntt_split16.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kernel_levels.h"

namespace morvat {
namespace {

class Split16 : public testing::KernelLevelTest {
 protected:
  void SetUp() override {
    // The base goes first because it sets the level. GTEST_SKIP there returns only from the base
    // SetUp, so IsSkipped is tested before going on.
    KernelLevelTest::SetUp();
    if (!IsSkipped() && !split16_available()) GTEST_SKIP() << "split form runs at the AVX2 level and above";
  }
};
INSTANTIATE_KERNEL_LEVELS(Split16);

std::vector<B16> random_rows(std::mt19937_64& rng, size_t rows) {
  std::vector<B16> v(8 * rows);
  for (B16& x : v) x = B16{static_cast<uint16_t>(rng())};
  return v;
}

// The tables multiply by their twiddle, all-ones operands included.
TEST_P(Split16, TablesAreProductsByTheirTwiddle) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 64; ++trial) {
    const B16 w{static_cast<uint16_t>(trial == 0 ? 0xffff : rng())};
    const SplitMulTable16 t = split_mul_table16(w);
    std::vector<B16> rows = random_rows(rng, 16);
    rows[3] = B16{0xffff};
    std::vector<uint8_t> units(32 * 8);
    split16_from_rows(rows.data(), 8, units.data());
    // Layer 1 with u = 0 leaves w v in the u rows.
    for (size_t q = 0; q < 8; q += 2) std::fill(units.begin() + 32 * q, units.begin() + 32 * q + 32, 0);
    std::vector<SplitMulTable16> tables(4, t);
    split16_layer(units.data(), 8, 1, tables.data(), true);
    std::vector<B16> lanes(8 * 16);
    split16_to_lanes(units.data(), 8, lanes.data(), 16);
    for (size_t r = 0; r < 16; ++r)
      for (size_t l = 0; l < 8; ++l) {
        // Layer 1 pairs row r with row r + 2, so rows 0, 1, 4, 5 and so on are the u rows.
        if ((r / 2) % 2 != 0) continue;  // the v rows
        ASSERT_EQ(lanes[16 * l + r], w * rows[8 * (r + 2) + l]) << trial << " " << r << " " << l;
      }
  }
}

// Every layer of a 2^k-row block, forward and inverse, against the butterflies
// one cell at a time; and the round trip through the split form.
TEST_P(Split16, LayersMatchTheButterflies) {
  std::mt19937_64 rng(5);
  for (uint32_t k : {4u, 5u, 7u}) {
    const size_t rows = size_t{1} << k, units = rows / 2;
    const std::vector<B16> input = random_rows(rng, rows);
    std::vector<uint8_t> data(32 * units);
    split16_from_rows(input.data(), units, data.data());
    std::vector<B16> back(8 * rows);
    split16_to_lanes(data.data(), units, back.data(), rows);
    for (size_t r = 0; r < rows; ++r)
      for (size_t l = 0; l < 8; ++l) ASSERT_EQ(back[rows * l + r], input[8 * r + l]);
    for (uint32_t i = 0; i < k; ++i)
      for (bool forward : {true, false}) {
        std::vector<B16> w(rows >> (i + 1));
        std::vector<SplitMulTable16> tables;
        for (B16& x : w) {
          x = B16{static_cast<uint16_t>(rng())};
          tables.push_back(split_mul_table16(x));
        }
        std::vector<B16> expected = input;
        const size_t half = size_t{1} << i;
        // Block j spans 2 * half rows: for i = 1, j = 3, t = 1 the pair is rows 13 and 15. At i =
        // 0 both rows of a pair lie in one unit.
        for (size_t j = 0; j < w.size(); ++j)
          for (size_t t = 0; t < half; ++t)
            for (size_t l = 0; l < 8; ++l) {
              B16& u = expected[8 * (2 * half * j + t) + l];
              B16& v = expected[8 * (2 * half * j + half + t) + l];
              // The inverse undoes the two steps in the opposite order: v + u first restores v,
              // which is then needed to take w v out of u.
              if (forward) {
                u = u + w[j] * v;
                v = v + u;
              } else {
                v = v + u;
                u = u + w[j] * v;
              }
            }
        split16_from_rows(input.data(), units, data.data());
        split16_layer(data.data(), units, i, tables.data(), forward);
        // A stride of rows + 3 differs from the row count, so a lane written at the wrong distance
        // would show.
        std::vector<B16> got(8 * (rows + 3));
        split16_to_lanes(data.data(), units, got.data(), rows + 3);
        for (size_t r = 0; r < rows; ++r)
          for (size_t l = 0; l < 8; ++l)
            ASSERT_EQ(got[(rows + 3) * l + r], expected[8 * r + l]) << k << " " << i << " " << forward;
      }
  }
}

}  // namespace
}  // namespace morvat
