#include "commit/fold_prover.h"
#include "commit/unit_coset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <random>
#include <set>

#include "commit/group_commit.h"
#include "field/additive_ntt.h"
#include "field/cantor_basis.h"
#include "field/tower_basis.h"
#include "tests/commit/fold_config.h"
#include "tests/commit/fold_instance.h"
#include "tests/support/byte_stream_transcript.h"
#include "tests/support/merkle_verifier.h"
#include "tests/support/test_pools.h"

namespace morvat {
namespace {

using testing::fold_config;

FoldPool pool_of(std::vector<std::pair<uint64_t, uint64_t>> tables, const ProofConfig& c) {
  std::vector<FoldTableInput> in;
  for (auto [nv, cols] : tables) {
    const std::vector<ColumnType> layout(cols, ColumnType::B32);
    const std::vector<uint8_t> marks(cols, 0);
    Result<RingSwitchPlan> plan = RingSwitchPlan::create(layout, std::nullopt, c.zero_knowledge, 0, marks);
    EXPECT_TRUE(plan.ok());
    in.push_back({std::move(plan).value(), nv});
  }
  Result<FoldPool> pool = FoldPool::layout(std::move(in), c);
  EXPECT_TRUE(pool.ok()) << (pool.ok() ? "" : pool.error().message());
  return std::move(pool).value();
}

B256 random_b256(std::mt19937_64& g) { return {{g(), g()}, {g(), g()}}; }

std::vector<B256> eq_of(std::span<const B256> point) {
  std::vector<B256> t = {B256::one()};
  for (const B256& z : point) {
    const size_t h = t.size();
    t.resize(2 * h);
    for (size_t j = 0; j < h; ++j) {
      t[h + j] = t[j] * z;
      t[j] = t[j] * (B256::one() + z);
    }
  }
  return t;
}

B256 from_tower(const std::array<uint8_t, 32>& bytes) {
  B256 v;
  std::memcpy(&v, bytes.data(), 32);
  return tower_to_poly(v);
}

std::array<uint8_t, 32> bytes_of(const B256& v) {
  std::array<uint8_t, 32> b;
  std::memcpy(b.data(), &v, 32);
  return b;
}

// An honest instance: random units, their trees, a random point and the true
// partial claims of every unit.
struct Instance {
  FoldPool pool;
  testing::FoldUnits units;
  std::vector<MerkleTree> trees;
  FoldInput input;
};

Instance make_instance(FoldPool pool, uint64_t seed) {
  Instance inst{std::move(pool), {}, {}, {}};
  const FoldParams& p = inst.pool.params;
  inst.units = testing::make_fold_units(p, seed);
  for (const FoldGroup& g : p.groups) {
    if (g.skip != 0) continue;
    Result<MerkleTree> t = commit_polynomials(inst.pool, g, inst.units.group_streams(g), nullptr);
    EXPECT_TRUE(t.ok());
    inst.trees.push_back(std::move(t).value());
  }
  std::mt19937_64 gen(seed + 1);
  const uint64_t n = p.max_vars, b = p.fold_arity_log;
  for (uint64_t i = 0; i < n; ++i) inst.input.point.push_back(random_b256(gen));
  const std::vector<B256> eq_rest = eq_of(std::span(inst.input.point).subspan(b));
  inst.input.streams = inst.units.stream_ptrs();
  for (size_t i = 0; i < p.units.size(); ++i) {
    const uint64_t free_log = p.units[i].vars + b - n;
    std::vector<B256> claims(uint64_t{1} << free_log);
    const auto& lanes = inst.units.lanes[i];
    for (uint64_t x = 0; x < eq_rest.size(); ++x)
      for (uint64_t j = 0; j < claims.size(); ++j) {
        const B256& e = eq_rest[x];
        const B128& l = lanes[j + (x << free_log)];
        claims[j] += B256{e.c0 * l, e.c1 * l};
      }
    inst.input.unit_claims.push_back(std::move(claims));
  }
  for (const MerkleTree& t : inst.trees) inst.input.group_trees.push_back(&t);
  return inst;
}

// The fold proof replayed from the protocol alone, with a naive model of the
// batched polynomial: G(y) = sum of lambda^(i+1) unit_i(y >> d_i) over all n
// variables, folded by every challenge, against eq(z; y) folded alike.
void verify_fold(const Instance& inst, const FoldProof& proof, testing::ByteStreamTranscript& model) {
  const FoldParams& p = inst.pool.params;
  const uint64_t n = p.max_vars, b = p.fold_arity_log, rate = p.log_inv_rate;
  const B256 lambda = from_tower(model.squeeze("fold_lambda"));
  std::vector<B256> g(uint64_t{1} << n);
  B256 w = lambda;
  B256 claim{};
  const std::vector<B256> eq_all = eq_of(inst.input.point);
  for (size_t i = 0; i < p.units.size(); ++i) {
    const uint64_t d = n - p.units[i].vars;
    for (uint64_t y = 0; y < g.size(); ++y) g[y] += B256{w.c0 * inst.units.lanes[i][y >> d], w.c1 * inst.units.lanes[i][y >> d]};
    w *= lambda;
  }
  for (uint64_t y = 0; y < g.size(); ++y) claim += g[y] * eq_all[y];
  std::vector<B256> e = eq_all;
  const uint64_t rounds = (n - p.final_vars) / b;
  ASSERT_EQ(proof.round_values.size(), 2 * rounds * b);
  ASSERT_EQ(proof.layer_roots.size(), 32 * (rounds - 1));
  size_t value = 0;
  for (uint64_t round = 0; round < rounds * b; ++round) {
    if (round >= b && round % b == 0) {
      // A fold layer is committed before its rounds: the message folded so far.
      const uint64_t j = round / b;
      Result<const FoldGroup*> record = inst.pool.round_group(j);
      ASSERT_TRUE(record);
      Result<CommittedLayer> layer = commit_fold_layer(inst.pool, **record, LargeVector<B256>(g.begin(), g.end()));
      ASSERT_TRUE(layer);
      const Digest root = layer->tree.root();
      EXPECT_TRUE(std::equal(root.begin(), root.end(), proof.layer_roots.begin() + 32 * (j - 1)));
      model.bytes("fold_round_root", std::span<const uint8_t>(proof.layer_roots.data() + 32 * (j - 1), 32));
    }
    B256 s0{}, s1{}, s2{};
    for (uint64_t k = 0; 2 * k < g.size(); ++k) {
      s0 += g[2 * k] * e[2 * k];
      s1 += g[2 * k + 1] * e[2 * k + 1];
      s2 += (g[2 * k] + g[2 * k + 1]) * (e[2 * k] + e[2 * k + 1]);
    }
    ASSERT_EQ(s0 + s1, claim) << "round " << round;
    const B256 sent1 = tower_to_poly(proof.round_values[value]);
    const B256 sent2 = tower_to_poly(proof.round_values[value + 1]);
    ASSERT_EQ(sent1, s1) << "round " << round;
    ASSERT_EQ(sent2, s2) << "round " << round;
    const std::array<uint8_t, 32> pair[2] = {bytes_of(proof.round_values[value]), bytes_of(proof.round_values[value + 1])};
    value += 2;
    model.elements("fold_round", pair);
    const B256 r = from_tower(model.squeeze("fold_challenge"));
    // The verifier's move: s(0) = claim + s(1), s(X) = s(0) + (claim + s2) X + s2 X^2.
    claim = (claim + sent1) + (claim + sent2) * r + sent2 * r * r;
    std::vector<B256> g2(g.size() / 2), e2(e.size() / 2);
    for (size_t k = 0; k < g2.size(); ++k) {
      g2[k] = g[2 * k] + r * (g[2 * k] + g[2 * k + 1]);
      e2[k] = e[2 * k] + r * (e[2 * k] + e[2 * k + 1]);
    }
    g = std::move(g2);
    e = std::move(e2);
  }
  // The final layer is the fully folded message, and it closes the claim.
  ASSERT_EQ(proof.final_layer.size(), g.size());
  B256 last{};
  for (size_t x = 0; x < g.size(); ++x) {
    ASSERT_EQ(tower_to_poly(proof.final_layer[x]), g[x]) << x;
    last += g[x] * e[x];
  }
  EXPECT_EQ(last, claim);
  std::vector<std::array<uint8_t, 32>> fin;
  for (const B256& v : proof.final_layer) fin.push_back(bytes_of(v));
  model.elements("fold_final_layer", fin);
  std::vector<uint64_t> queries;
  const uint64_t bound = uint64_t{1} << (n - b + rate);
  while (queries.size() < p.num_queries) {
    const auto sq = model.squeeze("fold_query");
    for (size_t k = 0; k < 4 && queries.size() < p.num_queries; ++k) {
      uint64_t word;
      std::memcpy(&word, sq.data() + 8 * k, 8);
      queries.push_back(word % bound);
    }
  }
  // Every opening leads to its root: committed groups to their trees, layers
  // to the roots sent.
  ASSERT_EQ(proof.openings.size(), p.groups.size());
  size_t tree = 0;
  for (size_t gi = 0; gi < p.groups.size(); ++gi) {
    const FoldGroup& grp = p.groups[gi];
    const std::vector<uint64_t> leaves = group_query_leaves(queries, b, grp.skip ? grp.round + 1 : 1);
    Digest want;
    if (grp.skip) {
      std::memcpy(want.data(), proof.layer_roots.data() + 32 * (grp.round - 1), 32);
    } else {
      want = inst.trees[tree++].root();
    }
    const MerkleOpening& o = proof.openings[gi];
    auto root = testing::opening_root(uint64_t{1} << grp.log_leaves, p.num_queries, leaves, grp.leaf_bytes,
                                      grp.skip ? kFoldLayerLeafTag : kFoldGroupLeafTag, o.values, o.siblings, o.cap);
    ASSERT_TRUE(root.has_value()) << "group " << gi;
    EXPECT_EQ(*root, want) << "group " << gi;
  }
}

// Each first-layer source, on one thread and on the pool, gives `held`.
void expect_sources_give(const Instance& inst, const FoldProof& held, std::initializer_list<FirstLayerSource> sources) {
  for (size_t threads : {size_t{1}, size_t{8}}) {
    for (FirstLayerSource source : sources) {
      Transcript tu = Transcript::create({});
      Result<FoldProof> proof =
          test::on_threads(threads, [&] { return prove_fold(inst.pool, inst.input, tu, nullptr, source); });
      ASSERT_TRUE(proof) << proof.error().message();
      EXPECT_EQ(*proof, held) << threads << " " << int(source);
    }
  }
}

TEST(FoldProver, HonestInstances) {
  struct Case {
    std::vector<std::pair<uint64_t, uint64_t>> tables;
    ProofConfig c;
  };
  const std::vector<Case> cases = {
      {{{10, 6}}, fold_config(2, 3, 1, 100)},                       // the worked layout: 5 rounds, 4 layers
      {{{6, 3}, {8, 1}}, fold_config(1, 0, 2, 9)},                  // arity 1, rate 1/4
      {{{9, 2}}, fold_config(3, 7, 1, 7)},                          // one fold round: no layer
      {{{12, 3}, {9, 2}}, fold_config(2, 3, 1, 12, true)},          // zero knowledge: mask units join late
      {{{10, 6}}, fold_config(3, 2, 1, 20)},                        // arity 3: a layer's rounds keep a quarter
      {{{11, 6}}, fold_config(4, 3, 1, 20)},                        // arity 4: and then an eighth
  };
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    SCOPED_TRACE(ci);
    Instance inst = make_instance(pool_of(cases[ci].tables, cases[ci].c), 40 + ci);
    Transcript t = Transcript::create({});
    testing::ByteStreamTranscript model("");
    Result<FoldProof> proof = prove_fold(inst.pool, inst.input, t, nullptr);
    ASSERT_TRUE(proof) << proof.error().message();
    verify_fold(inst, *proof, model);
    // The same stream of labels and bytes on both sides.
    EXPECT_EQ(t.squeeze("end"), model.squeeze("end"));
    // Any thread count gives the same proof.
    Transcript t1 = Transcript::create({});
    Result<FoldProof> one = test::on_threads(1, [&] { return prove_fold(inst.pool, inst.input, t1, nullptr); });
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, *proof);
    // The first layer made from the units' codewords and from the held
    // message: the same proof, on one thread and on the pool.
    for (FirstLayerSource source : {FirstLayerSource::kUnits, FirstLayerSource::kMessage})
      for (size_t threads : {size_t{1}, size_t{8}}) {
        SCOPED_TRACE(::testing::Message() << "source " << int(source) << " threads " << threads);
        Transcript ts = Transcript::create({});
        Result<FoldProof> forced =
            test::on_threads(threads, [&] { return prove_fold(inst.pool, inst.input, ts, nullptr, source); });
        ASSERT_TRUE(forced) << forced.error().message();
        EXPECT_EQ(*forced, *proof);
      }
  }
}

// Units of a MiB and more are encoded in two steps, the second range by
// range: the first layer made from their codewords finishes and folds them a
// block at a time. Both sources, one thread and the pool, give the proof of
// the held message.
TEST(FoldProver, LargeUnitsFoldTheirCodewordsByRange) {
  for (const ProofConfig& c : {fold_config(2, 3, 1, 30), fold_config(3, 2, 2, 30, true)}) {
    Instance inst = make_instance(pool_of({{17, 3}, {16, 1}}, c), 77);
    Transcript t = Transcript::create({});
    testing::ByteStreamTranscript model("");
    Result<FoldProof> held =
        test::on_threads(1, [&] { return prove_fold(inst.pool, inst.input, t, nullptr, FirstLayerSource::kMessage); });
    ASSERT_TRUE(held) << held.error().message();
    verify_fold(inst, *held, model);
    expect_sources_give(inst, *held, {FirstLayerSource::kUnits});
  }
}

// A unit whose coset is encoded by parts (2^22 cells) beside one that is
// not: the first layer made from the units, part by part of each coset,
// gives the proof of the held message, on one thread and on the pool.
TEST(FoldProver, UnitsEncodedByPartsFoldAsTheHeldMessage) {
  Instance inst = make_instance(pool_of({{20, 3}, {16, 1}}, fold_config(2, 3, 1, 30)), 91);
  ASSERT_GT(unit_coset_parts_log(inst.pool.params.units[0].field, inst.pool.params.units[0].vars), 0u);
  Transcript t = Transcript::create({});
  Result<FoldProof> held =
      test::on_threads(1, [&] { return prove_fold(inst.pool, inst.input, t, nullptr, FirstLayerSource::kMessage); });
  ASSERT_TRUE(held) << held.error().message();
  expect_sources_give(inst, *held, {FirstLayerSource::kUnits});
}

// Units encoded in different numbers of parts fold as the held message.
TEST(FoldProver, UnitsOfDifferentPartCountsFoldAsTheHeldMessage) {
  Instance inst = make_instance(pool_of({{21, 3}, {20, 3}, {16, 1}}, fold_config(2, 3, 1, 30)), 93);
  std::set<uint64_t> parts;
  for (const FoldUnit& u : inst.pool.params.units) parts.insert(unit_coset_parts_log(u.field, u.vars));
  ASSERT_GE(parts.size(), 2u);
  Transcript t = Transcript::create({});
  Result<FoldProof> held =
      test::on_threads(1, [&] { return prove_fold(inst.pool, inst.input, t, nullptr, FirstLayerSource::kMessage); });
  ASSERT_TRUE(held) << held.error().message();
  expect_sources_give(inst, *held, {FirstLayerSource::kUnits});
}

// A single narrow unit, so the first layer is made from the units and the
// second layer's message is kept past its rounds; the third layer is large
// enough for pieces of the parallel transform, committed a few at a time
// beside it on the pool. The proof chosen by memory is the units' one, and
// equals the held message's on one thread and on the pool.
TEST(FoldProver, LaterLayersBesideTheKeptMessageAgreeAcrossThreadCounts) {
  Instance inst = make_instance(pool_of({{17, 4}}, fold_config(1, 3, 1, 30)), 95);
  const FoldParams& p = inst.pool.params;
  ASSERT_EQ(p.units.size(), 1u);
  ASSERT_GE(p.max_vars, 19u);  // the third layer's message of 2^16 values, halves of 2^15
  Transcript t = Transcript::create({});
  Result<FoldProof> held =
      test::on_threads(1, [&] { return prove_fold(inst.pool, inst.input, t, nullptr, FirstLayerSource::kMessage); });
  ASSERT_TRUE(held) << held.error().message();
  expect_sources_give(inst, *held, {FirstLayerSource::kByMemory, FirstLayerSource::kUnits});
}

TEST(FoldProver, LayersDecodeToTheirMessages) {
  const FoldPool pool = pool_of({{10, 6}}, fold_config(2, 3, 1, 100));
  std::mt19937_64 g(3);
  std::vector<B256> message(uint64_t{1} << 10);
  for (auto& v : message) v = random_b256(g);
  Result<const FoldGroup*> record = pool.round_group(1);
  ASSERT_TRUE(record);
  Result<CommittedLayer> layer = commit_fold_layer(pool, **record, LargeVector<B256>(message.begin(), message.end()));
  ASSERT_TRUE(layer) << layer.error().message();
  ASSERT_TRUE(std::equal(layer->message.begin(), layer->message.end(), message.begin(), message.end()));
  auto basis = cantor_basis_b256(11);
  auto ntt = AdditiveNtt::create(10);
  ASSERT_TRUE(basis.ok() && ntt.ok());
  std::vector<B256> codeword;
  for (uint64_t coset = 0; coset < 2; ++coset) {
    std::vector<B256> v(message.size());
    ASSERT_TRUE(encode_layer_coset(pool, message, coset, v).ok());
    codeword.insert(codeword.end(), v.begin(), v.end());
    ASSERT_TRUE(ntt->inverse(v, coset ? basis.value()[10] : B256{}).ok());
    EXPECT_EQ(v, message) << coset;
  }
  // Its tree hashes leaves of 2^b values under tag 0x04.
  std::vector<std::vector<uint8_t>> rows(codeword.size() / 4);
  for (size_t leaf = 0; leaf < rows.size(); ++leaf) {
    const auto* p = reinterpret_cast<const uint8_t*>(codeword.data() + 4 * leaf);
    rows[leaf].assign(p, p + 128);
  }
  EXPECT_EQ(layer->tree.root(), testing::naive_root(rows, kFoldLayerLeafTag));
}

// A layer large enough for the parallel transforms (2^16 values: pieces of
// 2^15 or more, several at once on the pool) and its openings: the same tree
// and openings on 1 and 8 threads, and the tree is that of the codeword.
TEST(FoldProver, LargeLayersAgreeAcrossThreadCounts) {
  const FoldPool pool = pool_of({{18, 1}}, fold_config(2, 3, 1, 100));
  const FoldParams& p = pool.params;
  Result<const FoldGroup*> record = pool.round_group(1);
  ASSERT_TRUE(record);
  const uint64_t t = (*record)->log_leaves + p.fold_arity_log - p.log_inv_rate;
  ASSERT_GE(t, 16u);
  std::mt19937_64 g(21);
  std::vector<B256> message(uint64_t{1} << t);
  for (auto& v : message) v = random_b256(g);
  std::vector<uint64_t> leaves;
  for (uint64_t leaf = 0; leaf < (uint64_t{1} << (*record)->log_leaves); leaf += 1 + g() % 5000) leaves.push_back(leaf);
  leaves.push_back((uint64_t{1} << (*record)->log_leaves) - 1);
  auto run = [&](size_t threads) {
    return test::on_threads(threads, [&] {
      Result<CommittedLayer> layer =
          commit_fold_layer(pool, **record, LargeVector<B256>(message.begin(), message.end()));
      EXPECT_TRUE(layer);
      Result<MerkleOpening> opening = open_layer_queries(pool, **record, *layer, leaves);
      EXPECT_TRUE(opening);
      return std::make_pair(layer->tree.root(), *opening);
    });
  };
  const auto one = run(1), many = run(8);
  EXPECT_EQ(one.first, many.first);
  EXPECT_TRUE(one.second == many.second);
  std::vector<B256> codeword;
  for (uint64_t coset = 0; coset < (uint64_t{1} << p.log_inv_rate); ++coset) {
    std::vector<B256> v(message.size());
    ASSERT_TRUE(encode_layer_coset(pool, message, coset, v).ok());
    codeword.insert(codeword.end(), v.begin(), v.end());
  }
  const uint64_t per_leaf = uint64_t{1} << p.fold_arity_log;
  std::vector<std::vector<uint8_t>> rows(codeword.size() / per_leaf);
  for (size_t leaf = 0; leaf < rows.size(); ++leaf) {
    const auto* b = reinterpret_cast<const uint8_t*>(codeword.data() + per_leaf * leaf);
    rows[leaf].assign(b, b + 32 * per_leaf);
  }
  EXPECT_EQ(many.first, testing::naive_root(rows, kFoldLayerLeafTag));
}

TEST(FoldProver, CancellationAndShapes) {
  Instance inst = make_instance(pool_of({{10, 6}}, fold_config(2, 3, 1, 100)), 9);
  std::atomic<uint8_t> cancel{1};
  Transcript t = Transcript::create({});
  Result<FoldProof> c = prove_fold(inst.pool, inst.input, t, &cancel);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is_cancellation());
  FoldInput bad = inst.input;
  bad.unit_claims.pop_back();
  Transcript t2 = Transcript::create({});
  EXPECT_EQ(prove_fold(inst.pool, bad, t2, nullptr).error().message(), "Invariant violation: fo05");
  bad = inst.input;
  bad.point.pop_back();
  EXPECT_EQ(prove_fold(inst.pool, bad, t2, nullptr).error().message(), "Invariant violation: fo05");
}

TEST(FoldProver, BufferCompaction) {
  FoldBuffer b;
  for (int i = 0; i < 12; ++i) b.values.push_back(B256::from_b128({static_cast<uint64_t>(i), 0}));
  b.stride = 4;
  b.live = 2;
  b.compact();
  ASSERT_EQ(b.values.size(), 6u);
  const uint64_t want[] = {0, 1, 4, 5, 8, 9};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(b.values[i].c0.lo, want[i]);
  EXPECT_EQ(b.stride, 6u);
  EXPECT_EQ(b.live, 6u);
  FoldBuffer same = FoldBuffer::of(std::vector<B256>(8));
  same.compact();
  EXPECT_EQ(same.values.size(), 8u);
  // Folding a buffer longer than one block keeps blocks apart until they shrink.
  std::mt19937_64 g(4);
  std::vector<B256> v(1 << 14);
  for (auto& x : v) x = random_b256(g);
  FoldBuffer f = FoldBuffer::of(v);
  const B256 r = random_b256(g);
  for (int round = 0; round < 14; ++round) {
    fold_vector(f, r);
    std::vector<B256> w(v.size() / 2);
    for (size_t k = 0; k < w.size(); ++k) w[k] = v[2 * k] + r * (v[2 * k] + v[2 * k + 1]);
    v = std::move(w);
    ASSERT_EQ(f.live_values(), v) << round;
  }
  EXPECT_EQ(group_query_leaves(std::vector<uint64_t>{9, 2, 9, 17, 3}, 1, 2), (std::vector<uint64_t>{1, 4, 8}));
}

}  // namespace
}  // namespace morvat
