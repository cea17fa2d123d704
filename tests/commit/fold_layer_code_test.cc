#include "commit/fold_layer_code.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "commit/fold_prover.h"
#include "field/additive_ntt.h"
#include "field/cantor_basis.h"
#include "tests/commit/fold_config.h"
#include "tests/commit/fold_instance.h"
#include "tests/support/merkle_verifier.h"
#include "tests/support/test_pools.h"

namespace morvat {
namespace {

B256 random_b256(std::mt19937_64& g) { return {{g(), g()}, {g(), g()}}; }

std::vector<B256> random_message(uint64_t t, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<B256> m(uint64_t{1} << t);
  for (B256& v : m) v = random_b256(g);
  return m;
}

// Coset v of the code, from the plain transform of the whole message.
std::vector<B256> reference_coset(std::span<const B256> message, uint64_t t, uint64_t rate, uint64_t v) {
  auto basis = cantor_basis_b256(t + rate);
  auto ntt = AdditiveNtt::create(static_cast<uint32_t>(t));
  EXPECT_TRUE(basis.ok() && ntt.ok());
  B256 shift{};
  for (uint64_t j = 0; j < rate; ++j)
    if ((v >> j) & 1) shift += basis.value()[t + j];
  std::vector<B256> out(message.begin(), message.end());
  EXPECT_TRUE(ntt.value().forward_sequential(out, shift).ok());
  return out;
}

// Halves and sparse blocks agree with the whole coset, on one thread and on
// many (t = 16 and 17 take the parallel transforms, t = 1 the one-value
// halves).
TEST(LayerCode, HalvesAndBlocksAgreeWithTheCoset) {
  struct Shape {
    uint64_t t, rate;
  };
  for (const Shape shape : {Shape{1, 1}, Shape{2, 2}, Shape{5, 1}, Shape{10, 2}, Shape{16, 1}, Shape{17, 2}}) {
    const uint64_t t = shape.t, rate = shape.rate;
    SCOPED_TRACE(::testing::Message() << "t " << t << " rate " << rate);
    const std::vector<B256> message = random_message(t, 7 * t + rate);
    Result<LayerCode> code = LayerCode::create(t, rate);
    ASSERT_TRUE(code);
    std::mt19937_64 g(t);
    for (uint64_t v = 0; v < (uint64_t{1} << rate); ++v) {
      const std::vector<B256> want = reference_coset(message, t, rate, v);
      for (size_t threads : {size_t{1}, size_t{8}}) {
        test::on_threads(threads, [&] {
          std::vector<B256> whole(message.size());
          code->encode_coset(message, v, whole);
          EXPECT_EQ(whole, want);
          for (uint64_t h = 0; h < 2; ++h) {
            std::vector<B256> half(message.size() / 2);
            code->encode_half(message, v, h, half);
            EXPECT_TRUE(std::equal(half.begin(), half.end(), want.begin() + h * half.size())) << h;
          }
          std::vector<B256> scratch(message.size() / 2);
          for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{6}, t - 1, t}) {
            if (k > t) continue;
            const uint64_t count = uint64_t{1} << (t - k);
            // None, the first and the last, every block, and a random few.
            std::vector<std::vector<uint64_t>> sets = {{}, {0}, {count - 1}, {}};
            for (uint64_t f = 0; f < count; ++f) sets[3].push_back(f);
            std::vector<uint64_t> few;
            for (uint64_t f = 0; f < count; ++f)
              if (g() % 5 == 0) few.push_back(f);
            sets.push_back(few);
            for (const std::vector<uint64_t>& blocks : sets) {
              std::vector<B256> out(blocks.size() << k);
              code->encode_blocks(message, v, k, blocks, out, scratch);
              for (size_t q = 0; q < blocks.size(); ++q)
                ASSERT_TRUE(std::equal(out.begin() + (q << k), out.begin() + ((q + 1) << k),
                                       want.begin() + (blocks[q] << k)))
                    << "k " << k << " block " << blocks[q] << " of " << blocks.size() << ", " << threads << " threads";
            }
          }
        });
      }
    }
  }
}

// A layer's tree over the plain codeword, for layers made in halves (on the
// pool or in one task per piece), and whole cosets where a subtree fills one;
// a few pieces on many threads give the same tree as on one. Its openings
// lead to its root.
TEST(LayerCode, LayerTreesAndOpenings) {
  const FoldPool pool = testing::small_fold_pool();  // fold_arity_log 2, rate 1
  Result<const FoldGroup*> found = pool.round_group(1);
  ASSERT_TRUE(found);
  const uint64_t b = pool.params.fold_arity_log, rate = pool.params.log_inv_rate;
  struct Case {
    uint64_t t, cap;
  };
  // t = 2: one leaf a coset (whole cosets); t = 3: two pieces a coset; t =
  // 16: halves of 2^15 on the pool; t = 18: subtrees of two leaves.
  for (const Case c : {Case{2, 1}, Case{3, 2}, Case{9, 7}, Case{16, 7}, Case{18, 7}}) {
    SCOPED_TRACE(::testing::Message() << "t " << c.t);
    FoldGroup record = **found;
    record.log_leaves = c.t + rate - b;
    record.cap_level = c.cap;
    const std::vector<B256> message = random_message(c.t, c.t);
    std::vector<std::vector<uint8_t>> rows;
    for (uint64_t v = 0; v < (uint64_t{1} << rate); ++v) {
      const std::vector<B256> coset = reference_coset(message, c.t, rate, v);
      for (size_t leaf = 0; leaf < coset.size() >> b; ++leaf) {
        const auto* p = reinterpret_cast<const uint8_t*>(coset.data() + (leaf << b));
        rows.emplace_back(p, p + (32 << b));
      }
    }
    const testing::Node want = testing::naive_root(rows, kFoldLayerLeafTag);
    for (size_t threads : {size_t{1}, size_t{8}}) {
      Result<CommittedLayer> layer =
          test::on_threads(threads, [&] {
            return commit_fold_layer(pool, record, LargeVector<B256>(message.begin(), message.end()));
          });
      ASSERT_TRUE(layer) << layer.error().message();
      EXPECT_EQ(layer->tree.root(), want) << threads << " threads";
      std::mt19937_64 g(c.t + threads);
      std::vector<uint64_t> leaves;
      for (uint64_t leaf = 0; leaf < rows.size(); ++leaf)
        if (g() % 97 == 0 || leaf == 0 || leaf + 1 == rows.size()) leaves.push_back(leaf);
      Result<MerkleOpening> o = test::on_threads(threads, [&] { return open_layer_queries(pool, record, *layer, leaves); });
      ASSERT_TRUE(o) << o.error().message();
      for (size_t q = 0; q < leaves.size(); ++q)
        ASSERT_TRUE(std::equal(rows[leaves[q]].begin(), rows[leaves[q]].end(), o->values.begin() + q * (32 << b)))
            << "leaf " << leaves[q];
      auto root = testing::opening_root(rows.size(), pool.params.num_queries, leaves, 32 << b, kFoldLayerLeafTag,
                                        o->values, o->siblings, o->cap);
      ASSERT_TRUE(root.has_value());
      EXPECT_EQ(*root, want);
    }
  }
}

}  // namespace
}  // namespace morvat
