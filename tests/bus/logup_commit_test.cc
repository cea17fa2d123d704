/*
 * Exercises the stage that builds helper columns for the tables' bus endpoints, commits their
 * planes and derives the helper keys. A Stage holds two tables with random cells, keys and
 * challenges and lays out a fold pool that fits them. commit_logup_h runs on it under two worker
 * pools, and roots, claims, planes and transcript state must agree between them. Smaller tests
 * compare single steps with direct computations, and one watches freed memory to see that planes
 * and keys are wiped.
 */
#include "bus/logup_commit.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "bus/logup_values.h"
#include "program/ring_switch_plan.h"
#include "program/transcript.h"
#include "tests/support/byte_stream_transcript.h"
#include "tests/support/free_watch.h"
#include "platform/blake3_hasher.h"
#include "platform/worker_pool.h"
#include "tests/support/bus_endpoints.h"

namespace morvat {
namespace {

using test::src;

TEST(LogUpCommit, HelperPlanesAreTheSlotsHalves) {
  std::mt19937_64 g(1);
  const uint64_t nv = 13, rows = uint64_t{1} << nv;
  std::vector<uint64_t> a(rows), b(rows);
  for (uint64_t r = 0; r < rows; ++r) a[r] = g(), b[r] = g();
  const std::vector<PolyVariant> cols = {PolyVariant::column(ColumnType::B64, a.data(), rows),
                                         PolyVariant::column(ColumnType::B64, b.data(), rows)};
  std::vector<PermutationCheck> eps(3);
  for (uint64_t i = 0; i < 3; ++i) {
    eps[i].bus_id = "bus" + std::to_string(i);
    eps[i].spec.sources = {src(SourceKind::Column{i % 2}), src(SourceKind::RowIndexLeBytes{2})};
  }
  const B256 gamma = {{g(), g()}, {g(), g()}}, beta = {{g(), g()}, {g(), g()}};
  const LogUpTableInput table{cols, eps, 4, nv, {}};
  WorkerPool::Config one, many;
  many.num_threads = 6;
  auto p1 = WorkerPool::create(one), p6 = WorkerPool::create(many);
  // The same call runs on both pools, so any dependence of planes or claims on how the work is
  // divided shows up in the comparisons below.
  auto hc = p1->install([&] { return table_helper_columns(table, gamma, beta, {}); });
  auto hc6 = p6->install([&] { return table_helper_columns(table, gamma, beta, {}); });
  ASSERT_TRUE(hc.ok() && hc6.ok() && hc->has_value());
  // The first dereference opens the Result, the second the optional inside it, which is empty for
  // a table without endpoints.
  const HelperColumns& h = **hc;
  // Three Permutation endpoints at degree 4: the first two paired, the third alone.
  ASSERT_EQ(h.claims.size(), 2u);
  // Two slots with two planes each, one cell per row. Slot s owns planes 2s and 2s + 1, its c0 and
  // c1 halves, so the last range, 3 * rows to 4 * rows, is the c1 half of the unpaired endpoint.
  ASSERT_EQ(h.planes.size(), 4 * rows);
  ASSERT_EQ(h.plane_ranges.size(), 4u);
  EXPECT_EQ(h.plane_ranges[3], (std::pair<uint64_t, uint64_t>{3 * rows, 4 * rows}));
  EXPECT_TRUE(std::equal(h.planes.begin(), h.planes.end(), (*hc6)->planes.begin()));
  EXPECT_EQ(h.claims, (*hc6)->claims);
  const LogUpTableContext ctx{gamma, beta, cols, {}};
  const auto slots = pair_bus_helpers(eps, 4);
  for (size_t s = 0; s < 2; ++s) {
    std::vector<B256> col(rows);
    // The reference works out one slot at a time: the call fills col with the slot's value on each
    // row and returns the slot's claim.
    EXPECT_EQ(*helper_slot_values(slots[s], ctx, eps, {}, col), h.claims[s]);
    for (uint64_t r = 0; r < rows; ++r) {
      ASSERT_EQ(h.planes[2 * s * rows + r], col[r].c0);
      ASSERT_EQ(h.planes[(2 * s + 1) * rows + r], col[r].c1);
    }
  }
  // No endpoints, no helper columns.
  const LogUpTableInput bare{cols, {}, 4, nv, {}};
  EXPECT_FALSE(table_helper_columns(bare, gamma, beta, {})->has_value());
}

TEST(LogUpCommit, EveryTableAtItsPoolHeightAndTheHelperKeys) {
  std::mt19937_64 g(2);
  std::vector<uint8_t> cells(1 << 6);
  for (auto& c : cells) c = uint8_t(g());
  const std::vector<PolyVariant> cols = {PolyVariant::column(ColumnType::B8, cells.data(), cells.size())};
  std::vector<PermutationCheck> eps(1);
  eps[0].bus_id = "b";
  eps[0].spec.sources = {src(SourceKind::Column{0})};
  // Chiplet tables first (here one without endpoints), the main table last.
  const std::vector<LogUpTableInput> tables = {{cols, {}, 3, 0, {}}, {cols, eps, 3, 0, {}}};
  // The inputs above carry zero as their variable count, so the heights can come only from the
  // pool. The main table has one endpoint and thus one slot: two planes of 2^6 cells, 128 in all.
  FoldPool pool;
  pool.tables.resize(2);
  pool.tables[0].num_vars = 5;
  pool.tables[1].num_vars = 6;
  const B256 gamma = {{g(), g()}, {g(), g()}}, beta = {{g(), g()}, {g(), g()}};
  auto all = all_helper_columns(tables, pool, gamma, beta, {});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_FALSE((*all)[0].has_value());
  ASSERT_TRUE((*all)[1].has_value());
  EXPECT_EQ((*all)[1]->planes.size(), 2u << 6);

  std::vector<SecretKey> keys(3);
  for (auto& k : keys)
    for (auto& b : k.bytes) b = uint8_t(g());
  const std::vector<SecretKey> h = derive_helper_keys(keys);
  ASSERT_EQ(h.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // BLAKE3 of key || "logup_h" || LE64(0).
    std::vector<uint8_t> in(keys[i].bytes.begin(), keys[i].bytes.end());
    for (char c : std::string("logup_h")) in.push_back(uint8_t(c));
    in.resize(in.size() + 8, 0);
    EXPECT_EQ(h[i].bytes, Blake3Hasher::hash(in));
  }
}

// Only zero knowledge varies between the runs; the other parameters are fixed, so that differences
// between the cases come from that flag and from the endpoints.
ProofConfig config_of(bool zk) {
  ProofConfig c;
  c.fold_arity_log = 2;
  c.early_stop_vars = 3;
  c.log_inv_rate = 1;
  c.num_queries = 30;
  c.outer_queries = 1;
  c.zero_knowledge = zk;
  return c;
}

// A chiplet table and the main table, their fold pool (helper polynomials two
// planes a slot) and the stage run on a pool of `threads` workers.
struct Stage {
  // These two must stay ahead of the vectors: members are initialised in the order of their
  // declaration, and the constructor sizes the vectors from them.
  uint64_t nv_c = 10, nv_m = 12;
  // The column views point into these vectors, so a copied Stage would go on reading the cells of
  // the one it was copied from.
  std::vector<uint32_t> cc, cm0, cm1;
  std::vector<PolyVariant> cols_c, cols_m;
  std::vector<PermutationCheck> eps_c, eps_m;
  std::vector<LogUpTableInput> tables;
  std::vector<SecretKey> keys;
  std::array<uint8_t, 32> seed{};
  B256 gamma, beta;

  Stage(bool with_endpoints, std::mt19937_64& g)
      : cc(size_t{1} << nv_c), cm0(size_t{1} << nv_m), cm1(size_t{1} << nv_m) {
    for (auto* v : {&cc, &cm0, &cm1})
      for (auto& x : *v) x = uint32_t(g());
    cols_c = {PolyVariant::column(ColumnType::B32, cc.data(), cc.size())};
    cols_m = {PolyVariant::column(ColumnType::B32, cm0.data(), cm0.size()),
              PolyVariant::column(ColumnType::B32, cm1.data(), cm1.size())};
    if (with_endpoints) {
      PermutationCheck e;
      e.bus_id = "x";
      e.spec.sources = {src(SourceKind::Column{0}), src(SourceKind::RowIndexLeBytes{2})};
      eps_c = {e};
      // The record is changed and used again: the chiplet endpoint reads column 0, while both
      // endpoints of the main table read column 1.
      e.spec.sources[0] = src(SourceKind::Column{1});
      eps_m = {e, e};
    }
    tables = {{cols_c, eps_c, 3, 0, {}}, {cols_m, eps_m, 3, 0, {}}};
    keys.resize(2);
    for (auto& k : keys)
      for (auto& b : k.bytes) b = uint8_t(g());
    for (auto& b : seed) b = uint8_t(g());
    gamma = {{g(), g()}, {g(), g()}};
    beta = {{g(), g()}, {g(), g()}};
  }

  FoldPool pool(bool zk) const {
    std::vector<FoldTableInput> in;
    const std::pair<size_t, uint64_t> shapes[] = {{cols_c.size(), nv_c}, {cols_m.size(), nv_m}};
    for (size_t t = 0; t < 2; ++t) {
      const std::vector<ColumnType> layout(shapes[t].first, ColumnType::B32);
      const std::vector<uint8_t> marks(shapes[t].first, 0);
      // The degree here has to be the 3 given in tables. With another one the endpoints could pair
      // differently, and the pool would reserve a number of helper polynomials that the commit
      // does not produce.
      const uint64_t helpers = 2 * pair_bus_helpers(tables[t].endpoints, 3).size();
      in.push_back({RingSwitchPlan::create(layout, std::nullopt, zk, helpers, marks).value(), shapes[t].second});
    }
    return FoldPool::layout(std::move(in), config_of(zk)).value();
  }
};

TEST(LogUpCommit, CommitsTheHelperGroupAndAbsorbsOnlyItsRoot) {
  std::mt19937_64 g(3);
  WorkerPool::Config one, many;
  many.num_threads = 6;
  auto p1 = WorkerPool::create(one), p6 = WorkerPool::create(many);
  for (bool endpoints : {true, false}) {
    for (bool zk : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "endpoints " << endpoints << " zk " << zk);
      const Stage st(endpoints, g);
      const FoldPool pool = st.pool(zk);
      const Transcript start = Transcript::create(std::span<const uint8_t>());
      // Both runs absorb into copies, so they begin in the same state, and start itself stays as
      // it was for the mask key check at the end of the loop.
      Transcript t1 = start, t6 = start;
      auto run = [&](WorkerPool& p, Transcript& t) {
        return p.install([&] {
          return commit_logup_h(st.tables, pool, st.keys, st.gamma, st.beta, {}, t, zk, st.seed, nullptr);
        });
      };
      Result<LogUpCommitment> c1 = run(*p1, t1), c6 = run(*p6, t6);
      ASSERT_TRUE(c1.ok()) << c1.error().message();
      ASSERT_TRUE(c6.ok());
      // Without endpoints and without zero knowledge the pool has no kind-1
      // group: nothing committed, nothing absorbed.
      const bool committed = endpoints || zk;
      ASSERT_EQ(c1->tree.has_value(), committed);
      // The live transcript sees "logup_h_root" and its 32 bytes, nothing else.
      testing::ByteStreamTranscript want("");
      if (committed) {
        EXPECT_EQ(c1->tree->root(), c6->tree->root());
        want.bytes("logup_h_root", c1->tree->root());
      }
      // The states are compared through a squeeze. The expected transcript was written by hand
      // with the root or with nothing, so one extra or missing absorbed byte in the live ones
      // would change the result.
      const auto after = want.squeeze("after");
      EXPECT_EQ(t1.squeeze("after"), after);
      EXPECT_EQ(t6.squeeze("after"), after);
      ASSERT_EQ(c1->helper_columns.size(), 2u);
      EXPECT_EQ(c1->helper_columns[0].has_value(), endpoints);
      for (size_t i = 0; i < 2; ++i) {
        // The key check does not depend on endpoints or on zero knowledge: both tables get a
        // helper key in all four cases, even when nothing is committed.
        EXPECT_EQ(c1->helper_keys[i].bytes, derive_seed(st.keys[i].span(), "logup_h", 0));
        if (endpoints) {
          EXPECT_EQ(c1->helper_columns[i]->claims, c6->helper_columns[i]->claims);
          EXPECT_TRUE(std::equal(c1->helper_columns[i]->planes.begin(), c1->helper_columns[i]->planes.end(),
                                 c6->helper_columns[i]->planes.begin()));
        }
      }
      ASSERT_EQ(c1->fold_mask_key.has_value(), zk);
      if (zk) {
        // The mask key comes from the transcript as it stood before the root was absorbed, so the
        // expected value is taken from start and not from t1, which has moved on.
        EXPECT_EQ(c1->fold_mask_key->bytes, otp_key(st.seed, start, kFoldMaskKeyLabel).bytes);
      }
    }
  }
}

TEST(LogUpCommit, PlanesAndKeysAreWipedWhenDropped) {
  std::mt19937_64 g(4);
  // The watch first: a plain vector's block is freed as it is (a sanitizer
  // build keeps its own operator delete and the watch sees nothing).
  const void* plain = nullptr;
  {
    std::vector<B256> v(100, B256::one());
    plain = v.data();
    // The block is registered while the vector still owns it, and the end of the scope then frees
    // it under the watch.
    ASSERT_TRUE(test::FreeWatch::watch(plain));
  }
  // Still pending after the vector is gone means that the free went unseen, so the checks below
  // could not succeed. The entry is dropped before the skip, as the address may be handed out
  // again.
  if (test::FreeWatch::take(plain) == test::FreeWatch::kPending) {
    test::FreeWatch::forget(plain);
    GTEST_SKIP() << "the replacement operator delete is not linked into this build";
  }
  const Stage st(true, g);
  const FoldPool pool = st.pool(false);
  Transcript t = Transcript::create(std::span<const uint8_t>());
  // Both addresses are recorded while the commitment is alive. Once the inner scope has destroyed
  // it they serve only as keys for the watch and must not be dereferenced.
  const void* planes = nullptr;
  const void* keys = nullptr;
  {
    Result<LogUpCommitment> c = commit_logup_h(st.tables, pool, st.keys, st.gamma, st.beta, {}, t, false, st.seed, nullptr);
    ASSERT_TRUE(c.ok());
    // Index 1 is the main table. This Stage was made with endpoints, so its optional holds planes
    // and can be dereferenced.
    planes = c->helper_columns[1]->planes.data();
    keys = c->helper_keys.data();
    ASSERT_TRUE(test::FreeWatch::watch(planes));
    ASSERT_TRUE(test::FreeWatch::watch(keys));
  }
  EXPECT_EQ(test::FreeWatch::take(planes), test::FreeWatch::kWiped);
  EXPECT_EQ(test::FreeWatch::take(keys), test::FreeWatch::kWiped);
}

// The split sends c0 to lo and c1 to hi, one cell for each value of h. With two values and a
// single cell in hi the call returns an error; after the resize the same input passes, and {{5,
// 6}, {7, 8}} ends up as {5, 6} and {7, 8}.
TEST(LogUpCommit, SplitNeedsTwoFullPlanes) {
  std::vector<B256> h = {{{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}};
  std::vector<B128> lo(2), hi(1);
  EXPECT_EQ(split_h_planes(h, lo, hi).error(), ProverError::protocol("logup", "h value does not split into B128 planes"));
  hi.resize(2);
  ASSERT_TRUE(split_h_planes(h, lo, hi).ok());
  EXPECT_EQ(lo[1], (B128{5, 6}));
  EXPECT_EQ(hi[1], (B128{7, 8}));
}

}  // namespace
}  // namespace morvat
