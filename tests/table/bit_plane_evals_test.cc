// The bit planes of a mask column at a claim point against the per-source
// evaluation of 128 materialised Bit columns whose cells come from OpenSSL's
// AES-128-ECB of the counter blocks LE64(row) || LE64(unit).

#include "table/bit_plane_evals.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "field/tower_basis.h"
#include "table/source_collects.h"
#include "tests/support/openssl_aes.h"
#include "tests/support/random_sources.h"
#include "tests/field/kernel_levels.h"
#include "tests/support/test_pools.h"

namespace morvat {
namespace {

SplitEqWeights split_for(test::SourceArena& arena, uint64_t k, uint64_t m) {
  SkipWeights p;
  p.block_weights = k == 0 ? std::vector<B256>{B256::one()} : arena.elements(uint64_t{1} << k);
  p.rest = arena.elements(m);
  return split_eq_weights(p).value();
}

struct Planes {
  std::vector<std::vector<uint8_t>> bits;  // 128 columns of 0/1 bytes
};

// The 128 tower bits of every row below num_rows (zero above), from OpenSSL.
Planes openssl_planes(const uint8_t seed[32], uint64_t unit, uint64_t rows, uint64_t num_rows) {
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = seed[i] ^ seed[16 + i];
  std::vector<uint8_t> plain(16 * num_rows);
  for (uint64_t r = 0; r < num_rows; ++r) {
    std::memcpy(&plain[16 * r], &r, 8);
    std::memcpy(&plain[16 * r + 8], &unit, 8);
  }
  const std::vector<uint8_t> cipher = test::openssl_aes128_ecb(key, plain);
  Planes p;
  p.bits.assign(128, std::vector<uint8_t>(rows, 0));
  if (cipher.size() != plain.size()) return {};
  for (uint64_t r = 0; r < num_rows; ++r) {
    B128 cell;
    std::memcpy(&cell.lo, &cipher[16 * r], 8);
    std::memcpy(&cell.hi, &cipher[16 * r + 8], 8);
    const B128 t = poly_to_tower(cell);
    for (unsigned b = 0; b < 128; ++b) p.bits[b][r] = ((b < 64 ? t.lo >> b : t.hi >> (b - 64)) & 1) != 0;
  }
  return p;
}

// Shapes: H = 1 (the whole point low), many blocks, a skip, a table whose
// rows run out before its blocks do (a block starting past num_rows too).
TEST(BitPlaneEvals, MatchMaterialisedColumnsFromOpenssl) {
  const struct {
    uint64_t k, m, num_rows;
  } cases[] = {{0, 0, 1}, {0, 4, 16}, {3, 0, 8}, {0, 9, 512}, {2, 8, 1024}, {0, 10, 700}, {0, 8, 60}, {0, 14, 16384}, {11, 0, 2048}, {11, 1, 3000}, {13, 0, 8192}, {12, 1, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "k " << c.k << " m " << c.m << " rows " << c.num_rows);
    test::SourceArena arena(c.k * 31 + c.m);
    const SplitEqWeights w = split_for(arena, c.k, c.m);
    const uint64_t rows = w.low.size() * w.high.size();
    uint8_t seed[32];
    for (auto& b : seed) b = static_cast<uint8_t>(arena.word());
    const uint64_t unit = arena.word() % 5;
    const Planes p = openssl_planes(seed, unit, rows, c.num_rows);
    ASSERT_EQ(p.bits.size(), 128u) << "openssl gave no output";
    std::vector<PolyVariant> columns;
    for (const auto& col : p.bits) columns.push_back(PolyVariant::column(ColumnType::Bit, col.data(), rows));
    const std::vector<B256Pair> want = collect_source_eval_pairs(columns, w);
    const MaskCipher cipher = mask_cipher_from_seed(std::span<const uint8_t, 32>(seed, 32));
    const std::vector<B256Pair> got = bit_plane_evals(cipher, unit, c.num_rows, w);
    ASSERT_EQ(got.size(), 128u);
    for (unsigned b = 0; b < 128; ++b) {
      EXPECT_TRUE(got[b].first == want[b].first) << "value of plane " << b;
      EXPECT_TRUE(got[b].second == want[b].second) << "next value of plane " << b;
    }
  }
}

// A low table long enough to be factored (a skip block of 4 and seven eq
// coordinates: 512 weights), against sums taken row by row.
TEST(BitPlaneEvals, FactoredLowTableAgainstRowSums) {
  test::SourceArena arena(77);
  SkipWeights p;
  p.block_weights = arena.elements(4);
  p.rest = arena.elements(16);
  const SplitEqWeights w = split_eq_weights(p).value();
  ASSERT_EQ(w.low.size(), 512u);
  const uint64_t rows = w.low.size() * w.high.size(), num_rows = rows - 1000;
  uint8_t seed[32];
  for (auto& b : seed) b = static_cast<uint8_t>(arena.word());
  const Planes planes = openssl_planes(seed, 4, rows, num_rows);
  ASSERT_EQ(planes.bits.size(), 128u) << "openssl gave no output";
  std::vector<B256> weight(rows);
  for (uint64_t x = 0; x < rows; ++x) weight[x] = w.low[x % w.low.size()] * w.high[x / w.low.size()];
  const MaskCipher cipher = mask_cipher_from_seed(std::span<const uint8_t, 32>(seed, 32));
  const std::vector<B256Pair> got = bit_plane_evals(cipher, 4, num_rows, w);
  for (unsigned b = 0; b < 128; ++b) {
    B256 value, next;
    for (uint64_t x = 0; x < rows; ++x) {
      if (planes.bits[b][x]) value += weight[x];
      if (planes.bits[b][(x + 1) % rows]) next += weight[x];
    }
    EXPECT_TRUE(got[b].first == value) << "plane " << b;
    EXPECT_TRUE(got[b].second == next) << "plane " << b;
  }
}

// The materialised planes' values and next-row values for one shape.
struct Expected {
  std::vector<uint8_t> seed = std::vector<uint8_t>(32);
  uint64_t unit = 0;
  SplitEqWeights w;
  std::vector<B256Pair> want;
};

Expected expected_for(uint64_t k, uint64_t m, uint64_t num_rows, uint64_t salt) {
  test::SourceArena arena(salt);
  Expected e;
  e.w = split_for(arena, k, m);
  const uint64_t rows = e.w.low.size() * e.w.high.size();
  for (auto& b : e.seed) b = static_cast<uint8_t>(arena.word());
  e.unit = arena.word() % 7;
  const Planes p = openssl_planes(e.seed.data(), e.unit, rows, num_rows);
  if (p.bits.size() != 128) return e;
  std::vector<PolyVariant> columns;
  for (const auto& col : p.bits) columns.push_back(PolyVariant::column(ColumnType::Bit, col.data(), rows));
  e.want = collect_source_eval_pairs(columns, e.w);
  return e;
}

// Edges of the row grouping: tables of one group and of less than one
// superblock of eight groups, rows ending inside a group and inside a
// superblock, none at all, the full table (the last row's next row is row 0),
// a skip block of four or eight weights inside groups of eight or of 16 rows,
// skip blocks of 16, 32 and 64 weights (groups of that many rows), one of 128 (the
// unphased form), and superblock counts that split unevenly between tasks and
// between the table passes of a task; on 1, 3 and 8 threads.
TEST(BitPlaneEvals, RowGroupingEdgesOnAnyThreadCount) {
  const struct {
    uint64_t k, m, num_rows;
  } cases[] = {{3, 0, 8}, {3, 0, 5}, {0, 4, 16}, {3, 1, 16}, {0, 5, 32}, {2, 4, 64}, {0, 6, 64}, {0, 6, 63},
               {0, 7, 100}, {0, 7, 0}, {3, 3, 64}, {0, 8, 256}, {0, 8, 255}, {0, 10, 1024}, {0, 11, 1993},
               {2, 9, 2048}, {0, 12, 4096}, {0, 13, 8192}, {0, 13, 6000}, {3, 12, 32768},
               {4, 4, 256},  {4, 4, 200},  {5, 0, 20},  {5, 6, 2048}, {6, 6, 4096}, {6, 7, 7000},
               {4, 9, 8192}, {7, 5, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "k " << c.k << " m " << c.m << " rows " << c.num_rows);
    const Expected e = expected_for(c.k, c.m, c.num_rows, c.k * 131 + c.m * 7 + c.num_rows);
    ASSERT_EQ(e.want.size(), 128u) << "openssl gave no output";
    const MaskCipher cipher = mask_cipher_from_seed(std::span<const uint8_t, 32>(e.seed.data(), 32));
    for (size_t threads : {1, 3, 8}) {
      const std::vector<B256Pair> got =
          test::on_threads(threads, [&] { return bit_plane_evals(cipher, e.unit, c.num_rows, e.w); });
      ASSERT_EQ(got.size(), 128u);
      for (unsigned b = 0; b < 128; ++b) {
        EXPECT_TRUE(got[b].first == e.want[b].first) << threads << " threads, value of plane " << b;
        EXPECT_TRUE(got[b].second == e.want[b].second) << threads << " threads, next value of plane " << b;
      }
    }
  }
}

// Every kernel level this machine runs gives the materialised values.
TEST(BitPlaneEvals, EveryKernelLevelMatches) {
  const Expected e = expected_for(0, 12, 4000, 5);
  ASSERT_EQ(e.want.size(), 128u) << "openssl gave no output";
  const MaskCipher cipher = mask_cipher_from_seed(std::span<const uint8_t, 32>(e.seed.data(), 32));
  testing::for_each_kernel_level([&] {
    SCOPED_TRACE(kernel_level_name(kernel_level()));
    EXPECT_EQ(bit_plane_evals(cipher, e.unit, 4000, e.w), e.want);
  });
}

TEST(BitPlaneEvals, ThreadCountChangesNothing) {
  test::SourceArena arena(12);
  const SplitEqWeights w = split_for(arena, 0, 13);
  uint8_t seed[32] = {1, 2, 3};
  const MaskCipher cipher = mask_cipher_from_seed(std::span<const uint8_t, 32>(seed, 32));
  auto run = [&] { return bit_plane_evals(cipher, 3, 8000, w); };
  const std::vector<B256Pair> one = test::on_threads(1, run);
  EXPECT_EQ(test::on_threads(2, run), one);
  EXPECT_EQ(test::on_threads(8, run), one);
}

}  // namespace
}  // namespace morvat
