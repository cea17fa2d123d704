// The evaluators of a table's sources at its claim point against a
// brute-force multilinear extension: value = sum f(x) W(x), next value = sum
// f((x + 1) mod N) W(x), with f read through the independent reference model
// and W(x) = low[x mod c] high[x div c] of the split point.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "table/block_sums.h"
#include "table/evaluate_sources.h"
#include "table/source_collects.h"
#include "table/internal/plane_sums.h"
#include "table/split_eq_weights.h"
#include "tests/support/random_sources.h"
#include "tests/support/reference_sources.h"
#include "tests/support/test_pools.h"

namespace morvat {
namespace {

using P = PolyVariant;

SkipWeights random_point(test::SourceArena& arena, uint64_t k, uint64_t m) {
  SkipWeights p;
  p.block_weights = k == 0 ? std::vector<B256>{B256::one()} : arena.elements(uint64_t{1} << k);
  p.rest = arena.elements(m);
  for (const B256& w : p.block_weights) p.weight_sum += w;
  return p;
}

SplitEqWeights split_of(const SkipWeights& p) {
  Result<SplitEqWeights> w = split_eq_weights(p);
  if (!w.ok()) throw std::runtime_error("split failed");
  return std::move(w).value();
}

// f(t) of the reference model, with the rows past a source that reads zero
// there made zero (the reference model refuses them).
std::vector<B256> reference_values(const PolyVariant& g, uint64_t rows) {
  uint64_t have = rows;
  switch (g.kind()) {
    case P::Kind::ExtSlice:
    case P::Kind::PackedBit:
    case P::Kind::Gathered:
    case P::Kind::Strided:
    case P::Kind::Column:
      have = std::min(rows, g.len());
      break;
    default:
      break;
  }
  std::vector<B256> f = test::reference_rows(std::span<const PolyVariant>(&g, 1), 0, have);
  f.resize(rows);
  return f;
}

B256Pair brute_force(const PolyVariant& g, const SplitEqWeights& w) {
  const uint64_t c = w.low.size(), n = c * w.high.size();
  const std::vector<B256> f = reference_values(g, n);
  B256Pair out;
  for (uint64_t x = 0; x < n; ++x) {
    const B256 weight = w.low[x % c] * w.high[x / c];
    out.first += f[x] * weight;
    out.second += f[(x + 1) % n] * weight;
  }
  return out;
}

// Every one of the 43 kinds over 2^num_vars rows (the arena's list without its
// combinations, Strided kept inside its buffer), plus the short and wrapping
// forms the block sums treat apart.
std::vector<PolyVariant> sources_of_every_kind(test::SourceArena& arena, uint64_t num_vars) {
  const uint64_t rows = uint64_t{1} << num_vars;
  std::vector<PolyVariant> all = arena.every_kind(num_vars);
  std::vector<PolyVariant> out;
  for (const PolyVariant& g : all) {
    if (g.kind() == P::Kind::LinearCombination) continue;
    if (const auto* s = g.get_if<P::Strided>()) {
      const uint64_t stride = s->stride, offset = s->offset;
      out.push_back(P::Strided{offset, stride, rows, arena.column(s->data.type, offset + stride * rows)});
      continue;
    }
    out.push_back(g);
  }
  const ColumnType types[] = {ColumnType::Bit, ColumnType::B8,  ColumnType::B16,
                              ColumnType::B32, ColumnType::B64, ColumnType::B128};
  for (ColumnType t : types) {
    const uint64_t short_len = rows / 2 + 3;
    out.push_back(P::column(t, arena.column(t, short_len).data, short_len));
    out.push_back(P::Rotated{3, arena.column(t, rows / 4 > 0 ? rows / 4 : 1)});
    out.push_back(P::Gathered{arena.column(t, 7), arena.index(rows / 2, 7), rows / 2});
    out.push_back(P::Strided{1, 2, rows / 2, arena.column(t, rows + 1)});
  }
  out.push_back(P::ext_slice(arena.ext(rows / 2), rows / 2));
  out.push_back(P::packed_bit(ColumnType::B16, 9, arena.column(ColumnType::B16, rows / 2).data, rows / 2));
  out.push_back(P::eq(arena.element(), arena.elements(num_vars > 2 ? num_vars - 2 : 0)));
  out.push_back(P::last_row_affine(num_vars > 1 ? num_vars - 1 : 0, arena.element()));
  return out;
}

struct Shape {
  uint64_t k, m;
};
// Low tables of 1 to 64 weights, skipped and not, one block or many.
const Shape kShapes[] = {{0, 0}, {0, 1}, {0, 2}, {1, 2}, {0, 5}, {2, 3}, {0, 7}, {3, 5}, {0, 9}, {6, 2}, {0, 12}, {11, 0}, {13, 0}};

TEST(ClaimPointEval, EveryKindAgainstTheBruteForceExtension) {
  for (const Shape& shape : kShapes) {
    test::SourceArena arena(100 + 7 * shape.k + shape.m);
    const SkipWeights point = random_point(arena, shape.k, shape.m);
    const SplitEqWeights w = split_of(point);
    const uint64_t num_vars = shape.k + shape.m;
    const std::vector<PolyVariant> sources = sources_of_every_kind(arena, num_vars);
    const std::vector<B256Pair> pairs = collect_source_eval_pairs(sources, w);
    const std::vector<B256> nexts = collect_source_evals(sources, w);
    std::vector<uint8_t> ones(sources.size(), 1), zeros(sources.size(), 0);
    Result<std::vector<B256Pair>> with_next = evaluate_sources(sources, ones, w);
    Result<std::vector<B256Pair>> without = evaluate_sources(sources, zeros, w);
    ASSERT_TRUE(with_next.ok() && without.ok());
    ASSERT_EQ(pairs.size(), sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "k " << shape.k << " m " << shape.m << " source " << i << " tag "
                                      << sources[i].tag());
      const B256Pair want = brute_force(sources[i], w);
      EXPECT_EQ(pairs[i], want);
      EXPECT_EQ(nexts[i], want.second);
      EXPECT_EQ((*with_next)[i], want);
      EXPECT_EQ((*without)[i], (B256Pair{want.first, B256::zero()}));
    }
  }
}

// The block sum of one block against direct weighting, for every kind and
// arbitrary weights (not a split point's).
TEST(ClaimPointEval, ChunkEvaluatorAgainstDirectWeighting) {
  test::SourceArena arena(5);
  const uint64_t num_vars = 6, rows = 64;
  const std::vector<PolyVariant> sources = sources_of_every_kind(arena, num_vars);
  for (uint64_t c : {1u, 2u, 8u, 16u, 64u}) {
    const std::vector<B256> flat = arena.elements(c);
    const std::vector<B256Pair> pairs = pack_pairs(flat);
    for (size_t i = 0; i < sources.size(); ++i) {
      const std::vector<B256> f = reference_values(sources[i], rows);
      for (uint64_t base = 0; base < rows; base += c) {
        B256 want;
        for (uint64_t j = 0; j < c; ++j) want += flat[j] * f[base + j];
        EXPECT_EQ(evaluate_source_chunk({&sources[i], base, c}, pairs, flat), want)
            << "source " << i << " c " << c << " base " << base;
      }
    }
  }
}

// A B16 column of 300 rows in a block of 512 rows from row 0 (a skip block
// of 2^9 weights, one block): runs of rows then rows 300 .. 511 adding
// nothing; a Rotated source of offset 3 and length 8 read twice around a
// block of 16.
TEST(ClaimPointEval, ShortColumnInALongBlockAndRotatedWrap) {
  test::SourceArena arena(9);
  const SplitEqWeights w = split_of(random_point(arena, 9, 0));
  ASSERT_EQ(w.low.size(), 512u);
  ASSERT_EQ(w.high.size(), 1u);
  const ColumnSlice b16 = arena.column(ColumnType::B16, 300);
  const PolyVariant col = P::column(ColumnType::B16, b16.data, 300);
  EXPECT_EQ(evaluate_source_pair(col, w), brute_force(col, w));
  const PointWeights pw(w);
  B256 direct;
  const std::vector<B256> f = reference_values(col, 512);
  for (uint64_t j = 0; j < 300; ++j) direct += w.low[j] * f[j];
  EXPECT_EQ(block_sums(col, pw, 0, false).first, direct);

  const std::vector<B256> flat = arena.elements(16);
  const ColumnSlice eight = arena.column(ColumnType::B32, 8);
  const PolyVariant rot = P::Rotated{3, eight};
  B256 want;
  for (uint64_t j = 0; j < 16; ++j) want += flat[j] * source_row_value(P::column(ColumnType::B32, eight.data, 8),
                                                                       (j + 3) % 8);
  EXPECT_EQ(evaluate_source_chunk({&rot, 0, 16}, pack_pairs(flat), flat), want);
}

// The Part's closed cases: Eq with scale 1 over four rows of weight 1 sums to
// 1; LastRowAffine with n = 2 and v = 0 to 0; a source of length 0 to (0, 0).
TEST(ClaimPointEval, ClosedCases) {
  test::SourceArena arena(3);
  const std::vector<B256> ones(4, B256::one());
  const PolyVariant eq = P::eq(B256::one(), arena.elements(2));
  EXPECT_EQ(evaluate_source_chunk({&eq, 0, 4}, pack_pairs(ones), ones), B256::one());
  const PolyVariant last = P::last_row_affine(2, B256::zero());
  EXPECT_EQ(evaluate_source_chunk({&last, 0, 4}, pack_pairs(ones), ones), B256::zero());
  const SplitEqWeights w = split_of(random_point(arena, 0, 4));
  const PolyVariant empty = P::ext_slice(arena.ext(1), 0);
  EXPECT_EQ(evaluate_source_pair(empty, w), B256Pair{});
  Result<std::vector<B256Pair>> r = evaluate_sources(std::span<const PolyVariant>(&empty, 1),
                                                     std::vector<uint8_t>{1}, w);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0], B256Pair{});
  // A PackedBit of a B8 column: byte 1 has only coordinate 0, byte 2 (the
  // generator) coordinates 0, 1, 3 and 4.
  const uint8_t cells[2] = {1, 2};
  for (uint32_t bit = 0; bit < 8; ++bit) {
    const PolyVariant pb = P::packed_bit(ColumnType::B8, bit, cells, 2);
    EXPECT_EQ(source_row_value(pb, 0), bit == 0 ? B256::one() : B256::zero());
    EXPECT_EQ(source_row_value(pb, 1), (bit == 0 || bit == 1 || bit == 3 || bit == 4) ? B256::one() : B256::zero());
  }
}

TEST(ClaimPointEval, ClaimByteCountMismatch) {
  test::SourceArena arena(4);
  const SplitEqWeights w = split_of(random_point(arena, 0, 3));
  std::vector<PolyVariant> five;
  for (int i = 0; i < 5; ++i) five.push_back(P::ext_slice(arena.ext(8), 8));
  Result<std::vector<B256Pair>> r = evaluate_sources(five, std::vector<uint8_t>(4, 0), w);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ProverError::invariant("pe01"));
  Result<std::vector<B256Pair>> none = evaluate_sources({}, {}, w);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// The packed path against the per-source path: duplicates, claim bytes 0 and
// 1 in separate groups, next-row bits never grouped, a column shorter than
// the table (its wrap terms included), every width.
TEST(ClaimPointEval, PackedPathEqualsPerSourcePath) {
  for (const Shape& shape : {Shape{0, 0}, Shape{0, 3}, Shape{2, 4}, Shape{0, 8}, Shape{0, 11}, Shape{6, 2}}) {
    test::SourceArena arena(40 + shape.m);
    const SplitEqWeights w = split_of(random_point(arena, shape.k, shape.m));
    const uint64_t rows = uint64_t{1} << (shape.k + shape.m);
    std::vector<PolyVariant> sources;
    std::vector<uint8_t> claims;
    const ColumnType widths[] = {ColumnType::B8, ColumnType::B16, ColumnType::B32, ColumnType::B64};
    for (ColumnType t : widths) {
      const uint64_t len = t == ColumnType::B32 ? rows / 2 + 1 : rows;
      const ColumnSlice col = arena.column(t, len);
      const uint32_t width = static_cast<uint32_t>(packed_bits(t));
      for (uint32_t i = 0; i < 2 * width / 3; ++i) {
        const uint32_t bit = static_cast<uint32_t>(arena.below(width));
        sources.push_back(P::packed_bit(t, bit, col.data, len));
        claims.push_back(static_cast<uint8_t>(arena.below(2)));
      }
      const ColumnSlice full = arena.column(t, rows);
      sources.push_back(P::packed_bit(t, 1, full.data, rows));
      claims.push_back(1);
      sources.push_back(P::packed_bit_next(t, 1, full.data, rows));
      claims.push_back(1);
    }
    // Bits 3, 5, 3 of one column: the third goes its own way.
    const ColumnSlice col = arena.column(ColumnType::B8, rows);
    for (uint32_t bit : {3u, 5u, 3u}) {
      sources.push_back(P::packed_bit(ColumnType::B8, bit, col.data, rows));
      claims.push_back(1);
    }
    Result<std::vector<B256Pair>> together = evaluate_sources(sources, claims, w);
    ASSERT_TRUE(together.ok());
    for (size_t i = 0; i < sources.size(); ++i) {
      Result<std::vector<B256Pair>> alone = evaluate_sources(std::span<const PolyVariant>(&sources[i], 1),
                                                             std::span<const uint8_t>(&claims[i], 1), w);
      ASSERT_TRUE(alone.ok());
      EXPECT_EQ((*together)[i], (*alone)[0]) << "source " << i;
      const B256Pair want = brute_force(sources[i], w);
      EXPECT_EQ((*together)[i].first, want.first) << "source " << i;
      EXPECT_EQ((*together)[i].second, claims[i] & 1 ? want.second : B256::zero()) << "source " << i;
    }
    const size_t n = sources.size();
    EXPECT_EQ((*together)[n - 1], (*together)[n - 3]);
  }
}

// Bit-valued sources over a low table long enough to be factored (a skip
// block of 4 and seven eq coordinates), and over one that does not factor
// (random skip weights), against the brute-force extension; the factoring
// itself on tables that do and do not factor.
TEST(ClaimPointEval, FactoredLowTables) {
  test::SourceArena arena(55);
  const std::vector<B256> ones(512, B256::one());
  EXPECT_TRUE(detail::LowSubsetSums::build(ones).factored());
  EXPECT_FALSE(detail::LowSubsetSums::build(arena.elements(512)).factored());
  EXPECT_FALSE(detail::LowSubsetSums::build(std::vector<B256>(512)).factored());
  EXPECT_FALSE(detail::LowSubsetSums::build(std::vector<B256>(256, B256::one())).factored());
  for (uint64_t k : {2u, 9u}) {
    const SplitEqWeights w = split_of(random_point(arena, k, 18 - k));
    ASSERT_EQ(w.low.size(), 512u);
    EXPECT_EQ(detail::LowSubsetSums::build(w.low).factored(), k == 2);
    const uint64_t rows = uint64_t{1} << 18;
    std::vector<PolyVariant> sources = arena.packed_group(ColumnType::B32, 18, 20, false);
    sources.push_back(P::column(ColumnType::Bit, arena.column(ColumnType::Bit, rows).data, rows));
    sources.push_back(P::column(ColumnType::Bit, arena.column(ColumnType::Bit, rows - 77).data, rows - 77));
    sources.push_back(P::BitSum{{arena.column(ColumnType::Bit, rows), arena.column(ColumnType::Bit, rows)}});
    const std::vector<uint8_t> claims(sources.size(), 1);
    Result<std::vector<B256Pair>> got = evaluate_sources(sources, claims, w);
    ASSERT_TRUE(got.ok());
    for (size_t i = 0; i < sources.size(); ++i) EXPECT_EQ((*got)[i], brute_force(sources[i], w)) << k << " " << i;
  }
}

// Bit-identical results on one and on many threads.
TEST(ClaimPointEval, ThreadCountChangesNothing) {
  test::SourceArena arena(77);
  const SplitEqWeights w = split_of(random_point(arena, 0, 12));
  std::vector<PolyVariant> sources = sources_of_every_kind(arena, 12);
  const std::vector<PolyVariant> group = arena.packed_group(ColumnType::B64, 12, 40, false);
  sources.insert(sources.end(), group.begin(), group.end());
  std::vector<uint8_t> claims(sources.size());
  for (auto& c : claims) c = static_cast<uint8_t>(arena.below(2));
  auto run = [&] { return std::make_pair(evaluate_sources(sources, claims, w).value(),
                                         collect_source_eval_pairs(sources, w)); };
  const auto one = test::on_threads(1, run);
  EXPECT_EQ(test::on_threads(3, run), one);
  EXPECT_EQ(test::on_threads(8, run), one);
}

}  // namespace
}  // namespace morvat
