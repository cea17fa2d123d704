#include "chiplets/hash/keccak_skip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "chiplets/hash/keccak_chiplet.h"
#include "chiplets/hash/keccak_kernel.h"
#include "field/subfield_embedding.h"
#include "field/tower_basis.h"
#include "field/additive_ntt.h"
#include "platform/cpu_features.h"
#include "program/ast_evaluator.h"
#include "program/lowering.h"
#include "program/table_column_sources.h"
#include "skip/skip_zerocheck.h"
#include "tests/support/keccak_witness.h"
#include "tests/support/reference_sources.h"
#include "tests/support/test_pools.h"
#include "tests/field/kernel_levels.h"

namespace morvat {
namespace {

B256 rnd(std::mt19937_64& g) { return B256{{g(), g()}, {g(), g()}}; }

const ChipletDef& keccak_def() {
  static const ChipletDef def = keccak_def_factory().value();
  return def;
}

constexpr SkipPlan kPlan{6, 4, SkipLane::B8};

// A Keccak table: valid permutations, or random lanes, flags and selector.
struct Table {
  test::KeccakWitness w;
  std::vector<TraceColumn> cols;
  std::vector<PolyVariant> sources;
  SumcheckInput in;

  // perms: how many permutations (all that fit when 0); the rest of the
  // table is padding, its selector off.
  Table(uint64_t num_vars, bool valid, std::mt19937_64& g, uint64_t perms = 0) {
    const uint64_t rows = uint64_t{1} << num_vars;
    std::vector<test::KeccakState> inputs(perms != 0 ? perms : rows / 25);
    for (auto& s : inputs)
      for (auto& l : s) l = g();
    w = test::keccak_witness(inputs, rows);
    if (!valid) {
      for (auto& lane : w.lanes)
        for (auto& c : lane) c = g();
      for (auto& f : w.round_flags) f = static_cast<uint32_t>(g());
      for (auto& s : w.round_active) s = g() & 1;
    }
    cols = w.columns();
    sources = table_column_sources(keccak_def(), cols).value();
    PolyVariant::Eq eq{rnd(g), {}};
    for (uint64_t i = 0; i < num_vars; ++i) eq.point.push_back(rnd(g));
    in = lower_constraints(keccak_def().constraint_ast, sources, eq, rnd(g)).value();
  }
  std::unique_ptr<KeccakKernel> kernel() const {
    return keccak_kernel_factory(in.leaf_cache, in.root_scalars, in.root_bounds);
  }
};

TEST(KeccakSkip, TowerBytesToB8) {
  for (unsigned b = 0; b < 8; ++b) EXPECT_EQ(kTowerByteToB8[b], tower_to_b8(static_cast<uint8_t>(1u << b))) << b;
  for (unsigned v = 0; v < 256; ++v) {
    std::array<uint8_t, 32> t{};
    t[0] = static_cast<uint8_t>(v);
    EXPECT_EQ(B256::from_b128(embed_b8_cell(tower_byte_to_b8(static_cast<uint8_t>(v)))),
              tower_to_poly(*B256::from_bytes(t)))
        << v;
  }
}

TEST(KeccakSkip, XorRowsByMask) {
  std::vector<uint8_t> buf(3 * 5 + 2, 7);
  const std::vector<uint8_t> value = {1, 2, 3, 4, 5};
  xor_rows_by_mask(buf, value, 5, 0);
  EXPECT_EQ(buf, std::vector<uint8_t>(17, 7));
  xor_rows_by_mask(buf, value, 5, ~uint64_t{0});
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(buf[i], 7 ^ value[i % 5]);
  EXPECT_EQ(buf[15], 7);
  xor_rows_by_mask(buf, value, 5, 0b010);
  EXPECT_EQ(buf[5], 7);
  EXPECT_THROW(xor_rows_by_mask(buf, value, 0, 1), InternalFault);
}

TEST(KeccakSkip, MatchesTruthTable) {
  std::mt19937_64 g(1);
  const Table t(9, true, g);
  const auto k = t.kernel();
  ASSERT_NE(k, nullptr);
  const InlineSkipKernel* sk = k->skip_kernel();
  ASSERT_EQ(sk, static_cast<const InlineSkipKernel*>(k.get()));
  EXPECT_TRUE(sk->matches(t.in.sources, kPlan));
  for (const SkipPlan p : {SkipPlan{7, 4, SkipLane::B16}, SkipPlan{6, 3, SkipLane::B8}, SkipPlan{6, 5, SkipLane::B8},
                           SkipPlan{5, 4, SkipLane::B8}, SkipPlan{6, 4, SkipLane::B16}})
    EXPECT_FALSE(sk->matches(t.in.sources, p)) << p.k << " " << p.d;
  auto with = [&](uint64_t slot, PolyVariant v) {
    std::vector<PolyVariant> s = t.in.sources;
    s[slot] = std::move(v);
    return sk->matches(s, kPlan);
  };
  const uint64_t cur = *t.in.leaf_cache.get(keccak_bit_column(2, 3, 17));
  const uint64_t nxt = *t.in.leaf_cache.get_next(keccak_bit_column(2, 3, 17));
  const auto& lane = t.w.lanes[2 + 5 * 3];
  const auto& other = t.w.lanes[0];
  EXPECT_FALSE(with(cur, PolyVariant::packed_bit(ColumnType::B64, 17, other.data(), other.size())));
  EXPECT_FALSE(with(cur, PolyVariant::packed_bit(ColumnType::B64, 18, lane.data(), lane.size())));
  EXPECT_FALSE(with(nxt, PolyVariant::packed_bit(ColumnType::B64, 17, lane.data(), lane.size())));
  EXPECT_TRUE(with(nxt, PolyVariant::packed_bit_next(ColumnType::B64, 17, lane.data(), lane.size())));
  // Round flags and the selector: any bit-readable source.
  const uint64_t flag = *t.in.leaf_cache.get(kKeccakRoundFlagColumn + 3);
  const uint64_t sel = *t.in.leaf_cache.get(kKeccakRoundActiveColumn);
  EXPECT_TRUE(with(flag, PolyVariant::packed_bit(ColumnType::B32, 3, t.w.round_flags.data(), t.w.num_rows)));
  EXPECT_FALSE(with(flag, PolyVariant::column(ColumnType::B128, t.w.lanes[0].data(), t.w.num_rows / 2)));
  EXPECT_FALSE(with(sel, PolyVariant::column(ColumnType::B128, t.w.lanes[0].data(), t.w.num_rows / 2)));
}

// The central check: the skipped zerocheck with the Keccak skip kernel
// equals the generic one (column kernels over the same roots) on tables of
// real permutations, on 1 and 8 threads. (The generic skip reaches the third
// coset of degree-3 constraints from their vanishing on the rows, so it is
// the reference only for satisfying tables; the next test covers random
// ones.)
TEST(KeccakSkip, SkipPolynomialEqualsTheGenericSkip) {
  std::mt19937_64 g(2);
  // A full table, and one whose last four blocks are padding only.
  for (const auto& [nv, perms] : {std::pair<uint64_t, uint64_t>{9, 0}, {10, 30}}) {
    const bool valid = true;
    const Table t(nv, valid, g, perms);
    std::vector<std::unique_ptr<InlineKernel>> ks;
    ks.push_back(t.kernel());
    ASSERT_NE(ks[0], nullptr);
    const std::vector<B256> generic = skip_zerocheck(t.in, kPlan, 1, {}, nullptr).value();
    const Result<std::vector<B256>> with = skip_zerocheck(t.in, kPlan, 1, ks, nullptr);
    ASSERT_TRUE(with.ok()) << with.error().message();
    ASSERT_EQ(with.value().size(), generic.size());
    size_t differ = 0, first = SIZE_MAX;
    for (size_t i = 0; i < generic.size(); ++i)
      if (with.value()[i] != generic[i]) differ++, first = std::min(first, i);
    EXPECT_EQ(differ, 0u) << "valid " << valid << " first differing point " << first;
    const std::vector<B256> many =
        test::on_threads(8, [&] { return skip_zerocheck(t.in, kPlan, 8, ks, nullptr).value(); });
    EXPECT_TRUE(many == generic) << "valid " << valid;
  }
}

// On random lanes, flags and selector bits, evaluate gives every root with
// every cell extended on its own (the block's rows interpolated and evaluated
// on each coset by the B256 transform), coefficient-weighted, at all 192
// points.
TEST(KeccakSkip, EvaluateEqualsTheRootsOnExtendedCells) {
  std::mt19937_64 g(4);
  const Table t(7, false, g);
  const auto k = t.kernel();
  const AstEvaluator ev = AstEvaluator::create(keccak_def().constraint_ast).value();
  const SkipDomain domain = SkipDomain::create(kPlan).value();
  const AdditiveNtt ntt = AdditiveNtt::create(6).value();
  std::vector<std::vector<B256>> rows;
  for (uint64_t c = 0; c < kKeccakNumColumns; ++c) rows.push_back(test::reference_rows(t.sources, c, t.w.num_rows));
  std::vector<std::vector<B256>> expects;
  for (uint64_t block : {0u, 1u}) {
    // ext[c][p]: column c (next row for c >= 1659) at domain point 64 + p.
    std::vector<std::vector<B256>> ext(kKeccakNumColumns + 1600, std::vector<B256>(192));
    for (uint64_t c = 0; c < kKeccakNumColumns + 1600; ++c) {
      const uint64_t col = c < kKeccakNumColumns ? c : c - kKeccakNumColumns;
      const uint64_t shift = c < kKeccakNumColumns ? 0 : 1;
      std::vector<B256> coeffs(64);
      for (uint64_t i = 0; i < 64; ++i)
        coeffs[i] = rows[col][(64 * block + i + shift) % t.w.num_rows];
      ASSERT_TRUE(ntt.inverse(coeffs, B256::zero()).ok());
      for (unsigned coset = 1; coset <= 3; ++coset) {
        std::vector<B256> v = coeffs;
        ASSERT_TRUE(ntt.forward(v, domain.points[64 * coset]).ok());
        std::copy(v.begin(), v.end(), ext[c].begin() + 64 * (coset - 1));
      }
    }
    std::vector<B256> expect(192);
    for (size_t p = 0; p < 192; ++p) {
      std::vector<B256> cur(kKeccakNumColumns), next(kKeccakNumColumns);
      for (uint64_t c = 0; c < kKeccakNumColumns; ++c) cur[c] = ext[c][p];
      for (uint64_t c = 0; c < 1600; ++c) next[c] = ext[kKeccakNumColumns + c][p];
      const std::vector<B256> roots = ev.evaluate_roots({cur, next});
      for (size_t l = 0; l < 1600; ++l) expect[p] += k->coefficients()[l] * roots[l];
    }
    testing::for_each_kernel_level([&] {
      std::vector<B256> out(192);
      auto scratch = k->make_scratch(kPlan).value();
      ASSERT_TRUE(k->evaluate(t.in.sources, block, *scratch, out).ok());
      for (size_t p = 0; p < 192; ++p)
        ASSERT_EQ(out[p], expect[p]) << "block " << block << " point " << 64 + p << " level "
                                     << kernel_level_name(kernel_level());
    });
    expects.push_back(expect);
  }
  // Both blocks in one batch.
  testing::for_each_kernel_level([&] {
    std::vector<B256> out(2 * 192);
    auto scratch = k->make_scratch(kPlan).value();
    ASSERT_TRUE(k->evaluate_blocks(t.in.sources, 0, 2, *scratch, out, 192).ok());
    for (size_t p = 0; p < 2 * 192; ++p)
      ASSERT_EQ(out[p], expects[p / 192][p % 192]) << "batch, block " << p / 192 << " point " << 64 + p % 192
                                                   << " level " << kernel_level_name(kernel_level());
  });
}

// evaluate itself: the last block wraps to row 0, an output of 100 changes
// only its first 100 entries, a block with the selector off adds nothing, and
// a foreign scratch is the invariant kk05.
TEST(KeccakSkip, EvaluateEdges) {
  std::mt19937_64 g(3);
  Table t(7, false, g);
  for (uint64_t r = 0; r < 64; ++r) t.w.round_active[r] = 0;  // block 0 off
  const auto k = t.kernel();
  auto scratch = k->make_scratch(kPlan).value();
  auto second = k->make_scratch(kPlan).value();
  std::vector<B256> out(3 * 64, B256::one());
  ASSERT_TRUE(k->evaluate(t.in.sources, 0, *scratch, out).ok());
  EXPECT_EQ(out, std::vector<B256>(3 * 64, B256::one()));
  std::vector<B256> last(3 * 64), last2(3 * 64), short_out(100);
  ASSERT_TRUE(k->evaluate(t.in.sources, 1, *scratch, last).ok());
  ASSERT_TRUE(k->evaluate(t.in.sources, 1, *second, last2).ok());
  EXPECT_EQ(last, last2);  // independent scratches
  ASSERT_TRUE(k->evaluate(t.in.sources, 1, *scratch, short_out).ok());
  EXPECT_TRUE(std::equal(short_out.begin(), short_out.end(), last.begin()));
  // The last block of 2^7 rows reads row 0 as its row 64: changing row 0's
  // state changes block 1's values.
  bool nonzero = false;
  for (const B256& v : last) nonzero |= !v.is_zero();
  EXPECT_TRUE(nonzero);
  t.w.lanes[4][0] ^= 1;
  std::vector<B256> changed(3 * 64);
  ASSERT_TRUE(k->evaluate(t.in.sources, 1, *scratch, changed).ok());
  EXPECT_NE(changed, last);

  // Both blocks at once, at every kernel level: the block with the selector
  // off still adds nothing, the other what it adds alone.
  EXPECT_EQ(k->block_batch(), detail::kKeccakSkipBlocksAtOnce);
  testing::for_each_kernel_level([&] {
    auto s = k->make_scratch(kPlan).value();
    std::vector<B256> both(2 * 3 * 64, B256::one());
    ASSERT_TRUE(k->evaluate_blocks(t.in.sources, 0, 2, *s, both, 3 * 64).ok());
    std::vector<B256> alone(3 * 64, B256::one());
    ASSERT_TRUE(k->evaluate(t.in.sources, 1, *s, alone).ok());
    EXPECT_TRUE(std::equal(both.begin(), both.begin() + 3 * 64, out.begin()));
    EXPECT_TRUE(std::equal(both.begin() + 3 * 64, both.end(), alone.begin()));
  });

  class Other : public SkipScratch {};
  Other other;
  const Status s = k->evaluate(t.in.sources, 0, other, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Invariant violation: kk05");
}

// The quadratic sums of the first extension coset: the AVX2 form (split-form
// products 32 at a time, coordinates scaled through table rows) against the
// portable one on random planes with many zero values, random inputs and
// coefficients, added into a non-zero accumulator.
TEST(KeccakSkip, QuadraticSumsAgreeAcrossLevels) {
  const detail::KeccakSplitProducts& sp = detail::keccak_split_products();
  for (unsigned v = 0; v < 256; ++v) ASSERT_EQ(sp.from_b8[sp.to_b8[v]], v);
  if (!cpu_features().has_avx2_kernels()) GTEST_SKIP() << "kernel level avx2 not run by this processor";
  std::mt19937_64 g(9);
  std::vector<uint8_t> mul(256 * 256);
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned b = 0; b < 256; ++b) mul[256 * a + b] = (B8{sp.to_b8[a]} * B8{sp.to_b8[b]}).v;
  for (unsigned round = 0; round < 3; ++round) {
    std::vector<uint8_t> ext(1600 * 64), coef(1600 * 32), acc(64 * 32);
    for (auto& e : ext) e = (g() % 4 == 0) ? 0 : static_cast<uint8_t>(g());
    for (auto& c : coef) c = static_cast<uint8_t>(g());
    for (auto& a : acc) a = static_cast<uint8_t>(g());
    if (round == 1) std::fill(ext.begin(), ext.begin() + 64 * 100, uint8_t{0xff});
    std::vector<uint16_t> inputs(2 * 1600);
    for (auto& i : inputs) i = static_cast<uint16_t>(g() % 1600);
    std::vector<uint8_t> portable = acc, wide = acc;
    detail::keccak_quad_coset(ext.data(), inputs.data(), coef.data(), mul.data(), portable.data());
    const std::vector<uint8_t> tables = detail::keccak_quad_tables(coef.data());
    std::vector<uint8_t> work(detail::keccak_quad_work_bytes(2) + 1);
    detail::keccak_quad_coset_avx2(ext.data(), inputs.data(), tables.data(), work.data() + 1, wide.data());
    ASSERT_EQ(wide, portable) << "round " << round;
    // Two blocks at once: this one, and its planes reversed point by point.
    std::vector<uint8_t> ext2(ext.size());
    for (size_t b = 0; b < 1600; ++b)
      for (size_t p = 0; p < 64; ++p) ext2[64 * b + p] = ext[64 * b + 63 - p];
    std::vector<uint8_t> portable2 = acc, first = acc, second = acc;
    detail::keccak_quad_coset(ext2.data(), inputs.data(), coef.data(), mul.data(), portable2.data());
    const uint8_t* exts[] = {ext.data(), ext2.data()};
    uint8_t* accs[] = {first.data(), second.data()};
    detail::keccak_quad_coset_avx2_blocks(exts, 2, inputs.data(), tables.data(), work.data() + 1, accs);
    ASSERT_EQ(first, portable) << "round " << round;
    ASSERT_EQ(second, portable2) << "round " << round;
    // The sums are the B8 products themselves, coordinate by coordinate.
    for (unsigned p : {0u, 37u, 63u})
      for (unsigned i : {0u, 5u, 31u}) {
        B8 want{acc[32 * p + i]};
        for (unsigned j = 0; j < 1600; ++j)
          want = want + B8{sp.to_b8[ext[64 * inputs[2 * j] + p]]} * B8{sp.to_b8[ext[64 * inputs[2 * j + 1] + p]]} *
                            B8{coef[32 * j + i]};
        ASSERT_EQ(portable[32 * p + i], want.v) << "point " << p << " coordinate " << i;
      }
  }
}

// The row sums: the AVX2 form (sums of four coefficients looked up by the
// nibbles of the transposed masks) against the portable one, on random masks
// with empty and full ones among them, added into non-zero rows.
TEST(KeccakSkip, RowSumsAgreeAcrossLevels) {
  if (!cpu_features().has_avx2_kernels()) GTEST_SKIP() << "kernel level avx2 not run by this processor";
  std::mt19937_64 g(10);
  std::vector<uint8_t> coef(1600 * 32);
  for (auto& c : coef) c = static_cast<uint8_t>(g());
  std::vector<uint64_t> masks(2 * 1600);
  for (size_t j = 0; j < masks.size(); ++j) masks[j] = j % 7 == 0 ? 0 : j % 11 == 0 ? ~uint64_t{0} : g();
  std::vector<uint8_t> lin(64 * 32), quad(64 * 32);
  for (auto& v : lin) v = static_cast<uint8_t>(g());
  for (auto& v : quad) v = static_cast<uint8_t>(g());
  std::vector<uint8_t> lin2 = lin, quad2 = quad;
  detail::keccak_row_sums(masks.data(), coef.data(), lin.data(), quad.data());
  const std::vector<uint8_t> tables = detail::keccak_row_tables(coef.data());
  // The masks a row a word: 64 constraints a block transposed.
  std::vector<uint64_t> lin_t(1600), quad_t(1600);
  for (unsigned j = 0; j < 1600; ++j) {
    lin_t[j] = masks[2 * j];
    quad_t[j] = masks[2 * j + 1];
  }
  for (unsigned b = 0; b < 25; ++b) {
    detail::transpose_bits_64(lin_t.data() + 64 * b);
    detail::transpose_bits_64(quad_t.data() + 64 * b);
  }
  detail::keccak_row_sums_avx2(lin_t.data(), quad_t.data(), tables.data(), lin2.data(), quad2.data());
  EXPECT_EQ(lin2, lin);
  EXPECT_EQ(quad2, quad);
}

TEST(KeccakSkip, TransformRefusesOtherTables) {
  Result<ByteSkipTables> two = SkipDomain::new_b8(kPlan, 2);
  ASSERT_TRUE(two.ok());
  std::array<uint64_t, 64> words{};
  std::vector<B8> out(2048);
  const Status s = keccak_skip_transform(two.value(), words, 0, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Protocol error (skip): ss06");
}

}  // namespace
}  // namespace morvat
