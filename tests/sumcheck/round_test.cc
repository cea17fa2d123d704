#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "sumcheck/composition.h"
#include "sumcheck/round_evaluator.h"
#include "sumcheck/round_interpolation.h"
#include "sumcheck/sumcheck_state.h"
#include "tests/support/random_sources.h"
#include "tests/support/reference_sources.h"
#include "tests/support/sumcheck_verifier.h"
#include "tests/support/test_pools.h"

namespace morvat {
namespace {

using test::SourceArena;

// The state's sources as reference rows, folded along with every bind.
struct Model {
  SumcheckInput input;
  std::vector<std::vector<B256>> rows;

  explicit Model(SumcheckInput in) : input(std::move(in)) {
    for (size_t i = 0; i < input.sources.size(); ++i)
      rows.push_back(test::reference_rows(input.sources, i, uint64_t{1} << input.num_vars));
  }
  void bind(const B256& r) {
    for (auto& v : rows) v = test::reference_fold(v, r);
  }
  B256 value(uint64_t i, uint64_t p, const B256& x) const {
    const B256 e = rows[i][2 * p], o = rows[i][2 * p + 1];
    return e + x * (e + o);
  }
  B256 product(const CompositionTerm& t, uint64_t p, const B256& x, bool drop_last) const {
    B256 acc = t.coefficient;
    for (size_t k = 0; k + (drop_last ? 1 : 0) < t.factors.size(); ++k) acc = acc * value(t.factors[k], p, x);
    return acc;
  }

  // What the evaluator must return over pairs [a, b).
  std::vector<B256> sums(const SumcheckState& s, unsigned f, uint64_t a, uint64_t b) const {
    std::vector<B256> out;
    if (!input.eq_source) {
      for (uint64_t k = 0; k <= s.degree(); ++k) {
        B256 acc = B256::zero();
        if (k != 0 || s.round() == 0)
          for (uint64_t p = a; p < b; ++p)
            for (const auto& t : input.terms) acc += product(t, p, s.points()[k], false);
        out.push_back(acc);
      }
      return out;
    }
    const uint64_t e = *input.eq_source;
    const uint64_t m = s.point_count(), big_k = s.eq_point_count();
    std::vector<B256> eq(m, B256::zero()), plain(m, B256::zero());
    for (uint64_t p = a; p < b; ++p) {
      const B256 w = rows[e][2 * p] + rows[e][2 * p + 1];
      for (uint64_t k = 0; k < m; ++k)
        for (const auto& t : input.terms) {
          const bool is_eq = !t.factors.empty() && t.factors.back() == e;
          if (is_eq && k >= f && k < big_k) eq[k] += product(t, p, s.points()[k], true) * w;
          if (!is_eq) plain[k] += product(t, p, s.points()[k], false);
        }
    }
    out = eq;
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
  }
};

// wide: also a group of eleven members (past the few-member reads of the
// folded groups) and a term over two of them.
SumcheckInput random_input(SourceArena& arena, uint64_t n, bool zerocheck, unsigned max_degree, size_t terms,
                           bool wide = false) {
  SumcheckInput in;
  in.num_vars = n;
  in.sources = arena.every_kind(n);
  for (auto&& g : {arena.packed_group(ColumnType::B32, n, 3, false), arena.packed_group(ColumnType::B8, n, 2, true)})
    for (const PolyVariant& v : g) in.sources.push_back(v);
  // A combination over a group member and a narrow column.
  in.sources.push_back(PolyVariant::linear_combination({in.sources.size() - 1, 29}, arena.elements(2)));
  if (zerocheck) in.eq_source = 2;
  in.terms = test::random_terms(arena, in.sources.size(), terms, 1, max_degree, in.eq_source, 3);
  if (wide) {
    const uint64_t first = in.sources.size();
    for (const PolyVariant& v : arena.packed_group(ColumnType::B16, n, 11, false)) in.sources.push_back(v);
    CompositionTerm t{arena.element(), {first + 1, first + 9}};
    if (in.eq_source) t.factors.push_back(*in.eq_source);
    in.terms.push_back(t);
  }
  return in;
}

// Over ranges of 1, 2, 63, 64, 65 and 129 pairs (odd tails, one and more lift
// blocks), fresh and after binds, zerocheck and plain: the evaluator's sums
// equal the brute-force sums of the reference model, on a fresh scratch and on
// one scratch kept across every range, path, round and state (as the work
// slots keep it), whose pair lanes are all zero again after each range.
TEST(RoundEvaluator, PairRangesMatchBruteForce) {
  RoundScratch kept;
  // Window 4: the folded groups of rounds 3 and 4 read 8 and 16 pending
  // entries through subset-sum tables.
  for (uint64_t window : {uint64_t{0}, uint64_t{4}})
  for (bool zerocheck : {true, false}) {
    SourceArena arena((zerocheck ? 1 : 2) + 10 * window);
    SumcheckInput in = random_input(arena, 10, zerocheck, 5, 6, true);
    if (window != 0) in.fold_window = window;
    Model model(in);
    SumcheckState s = SumcheckState::create(model.input, {});
    for (int round = 0; round < 5; ++round) {
      // Both paths: two pairs a step, and blocks of pairs column by column.
      RoundPlan plan = plan_round(s);
      for (bool blocked : {false, true}) {
        plan.blocked = blocked;
        for (uint64_t len : {1, 2, 63, 64, 65, 129}) {
          for (uint64_t a : {uint64_t{0}, uint64_t{6}}) {
            if (a + len > plan.pairs) continue;
            RoundScratch scratch;
            const auto got = evaluate_pair_range(s, plan, a, a + len, scratch);
            ASSERT_EQ(got, model.sums(s, plan.first_eq_point, a, a + len))
                << "zerocheck=" << zerocheck << " window=" << window << " blocked=" << blocked << " round " << round << " [" << a << ", "
                << a + len << ")";
            ASSERT_EQ(evaluate_pair_range(s, plan, a, a + len, kept), got) << "kept scratch, round " << round;
            for (const ColumnPair& lane : kept.pair_lanes)
              ASSERT_TRUE(lane.y0 == B256Pair{} && lane.y1 == B256Pair{}) << "round " << round;
          }
        }
      }
      const B256 r = arena.element();
      s.bind(r);
      model.bind(r);
    }
  }
}

// Covers eq terms [start, end) itself: the generic values of those terms,
// without the Eq weight, per step (evaluate) or over the whole table once
// (evaluate_packed).
class TermKernel : public InlineKernel {
 public:
  TermKernel(const SumcheckInput& in, uint64_t start, uint64_t end, bool packed)
      : eq_(*in.eq_source), start_(start), end_(end), packed_(packed) {
    uint64_t j = 0;
    for (const auto& t : in.terms) {
      if (t.factors.empty() || t.factors.back() != eq_) continue;
      if (j >= start && j < end) {
        terms_.push_back({t.coefficient, {t.factors.begin(), t.factors.end() - 1}});
        for (size_t k = 0; k + 1 < t.factors.size(); ++k) columns_.push_back(static_cast<uint32_t>(t.factors[k]));
      }
      ++j;
    }
    std::sort(columns_.begin(), columns_.end());
    columns_.erase(std::unique(columns_.begin(), columns_.end()), columns_.end());
  }
  void evaluate(std::span<const ColumnPair> pairs, std::span<const B256Pair> points, size_t n,
                std::span<B256Pair> out, size_t first, InlineScratch&) const override {
    for (size_t k = first; k < n && k < out.size(); ++k)
      for (const auto& t : terms_) {
        B256Pair v{t.coefficient, t.coefficient};
        for (uint64_t f : t.factors) {
          const ColumnPair& p = pairs[f];
          v.first = v.first * (p.y0.first + points[k].first * (p.y0.first + p.y1.first));
          v.second = v.second * (p.y0.second + points[k].second * (p.y0.second + p.y1.second));
        }
        out[k].first += v.first;
        out[k].second += v.second;
      }
  }
  std::pair<uint64_t, uint64_t> root_range() const override { return {start_, end_}; }
  std::span<const uint32_t> columns() const override { return columns_; }
  std::unique_ptr<InlineScratch> make_scratch() const override { return std::make_unique<InlineScratch>(); }
  bool supports_packed(uint64_t, const ColumnSource*, size_t) const override { return packed_; }
  void evaluate_packed(const PackedRoundArgs& a) const override {
    const std::span<const ColumnSource> sources(a.sources, a.source_count);
    const size_t first = a.output.size() - a.points.size();
    for (uint64_t p = 0; p < a.pair_count; ++p) {
      const B256Pair w = sources[eq_].read_pair(sources, a.pending_eq, 2 * p);
      for (size_t i = 0; i < a.points.size(); ++i)
        for (const auto& t : terms_) {
          B256 v = t.coefficient;
          for (uint64_t f : t.factors) {
            const B256Pair y = sources[f].read_pair(sources, a.pending_eq, 2 * p);
            v = v * (y.first + a.points[i] * (y.first + y.second));
          }
          a.output[first + i] += v * (w.first + w.second);
        }
    }
  }

 private:
  uint64_t eq_, start_, end_;
  bool packed_;
  std::vector<CompositionTerm> terms_;
  std::vector<uint32_t> columns_;
};

// A kernel that takes over a range of eq terms gives the generic path's round
// polynomial, per step and packed, on 1 and 8 threads.
TEST(RoundPoly, InlineKernelsGiveTheGenericValues) {
  SourceArena arena(3);
  SumcheckInput in = random_input(arena, 7, true, 4, 8);
  in.root_groups = {{arena.element(), 0, 3}, {arena.element(), 3, 8}};
  test::add_vanishing_correction(in, arena);
  size_t eq_terms = 0;
  for (const auto& t : in.terms) eq_terms += !t.factors.empty() && t.factors.back() == 2;
  ASSERT_GE(eq_terms, 3u);
  for (bool packed : {false, true}) {
    for (size_t threads : {1, 8}) {
      test::on_threads(threads, [&] {
        SumcheckState plain = SumcheckState::create(in, {});
        std::vector<std::unique_ptr<InlineKernel>> ks;
        ks.push_back(std::make_unique<TermKernel>(in, 1, 3, packed));
        SumcheckState with = SumcheckState::create(in, std::move(ks));
        B256 claim = B256::zero();
        for (int round = 0; round < 4; ++round) {
          const auto a = plain.round_poly(claim), b = with.round_poly(claim);
          ASSERT_EQ(a, b) << "packed=" << packed << " threads=" << threads << " round " << round;
          const B256 r = arena.element();
          claim = eval_round_poly(a, r);
          plain.bind(r);
          with.bind(r);
        }
      });
    }
  }
}

// A kernel in scratch mode reads the groups step by step; with a window of 5
// or more the round before the materialising bind keeps their rows there
// (the odd last pair too, over 6 variables), and the bind folds them: every
// round polynomial and the final values equal those of the state without the
// kernel (blocked rounds) and of one that only binds (no kept rows at all),
// on 1 and 8 threads.
TEST(RoundPoly, KeptGroupRowsOnTheStepPath) {
  for (uint64_t n : {uint64_t{6}, uint64_t{9}}) {
    for (uint64_t w : {uint64_t{5}, uint64_t{6}}) {
      if (w >= n) continue;
      SourceArena arena(40 + 10 * n + w);
      SumcheckInput in = random_input(arena, n, true, 4, 8, true);
      in.fold_window = w;
      test::add_vanishing_correction(in, arena);
      for (size_t threads : {1, 8}) {
        test::on_threads(threads, [&] {
          SumcheckState plain = SumcheckState::create(in, {});
          std::vector<std::unique_ptr<InlineKernel>> ks;
          ks.push_back(std::make_unique<TermKernel>(in, 1, 3, false));
          SumcheckState with = SumcheckState::create(in, std::move(ks));
          SumcheckState binds_only = SumcheckState::create(in, {});
          ASSERT_FALSE(plan_round(with).blocked);
          B256 claim = B256::zero();
          for (uint64_t round = 0; round < n; ++round) {
            const auto a = plain.round_poly(claim), b = with.round_poly(claim);
            ASSERT_EQ(a, b) << "n=" << n << " w=" << w << " threads=" << threads << " round " << round;
            const B256 r = arena.element();
            claim = eval_round_poly(a, r);
            plain.bind(r);
            with.bind(r);
            binds_only.bind(r);
          }
          EXPECT_EQ(plain.final_values(), with.final_values());
          EXPECT_EQ(binds_only.final_values(), with.final_values());
        });
      }
    }
  }
}

// Every round: the values at x_0 .. x_d equal the brute-force round
// polynomial, value 0 + value 1 is the claim after round 0, and the values
// do not depend on the thread count (chunk size, slots).
TEST(RoundPoly, ValuesMatchTheBruteForcePolynomialOnAnyThreadCount) {
  for (bool zerocheck : {true, false}) {
    for (uint64_t n : {1, 4, 12}) {
      SourceArena arena(10 * n + zerocheck);
      SumcheckInput in = random_input(arena, n, zerocheck, 4, 5);
      if (zerocheck) test::add_vanishing_correction(in, arena);
      Model model(in);
      std::vector<B256> challenges = arena.elements(n);
      std::vector<std::vector<B256>> by_threads[3];
      const size_t thread_counts[3] = {1, 2, 15};
      for (int ti = 0; ti < 3; ++ti) {
        test::on_threads(thread_counts[ti], [&] {
          SumcheckState s = SumcheckState::create(in, {});
          Model m = model;
          B256 claim = test::reference_sum(in);
          for (uint64_t round = 0; round < n; ++round) {
            const auto values = s.round_poly(claim);
            ASSERT_EQ(values.size(), s.degree() + 1);
            // Brute force: every source (Eq included) extended to x_j.
            for (size_t j = 0; j < values.size(); ++j) {
              B256 expect = B256::zero();
              for (uint64_t p = 0; p < s.rows() / 2; ++p)
                for (const auto& t : in.terms) expect += m.product(t, p, s.points()[j], false);
              ASSERT_EQ(tower_to_poly(values[j]), expect) << "n=" << n << " zc=" << zerocheck << " round " << round << " j=" << j;
            }
            ASSERT_EQ(tower_to_poly(values[0]) + tower_to_poly(values[1]), claim);
            by_threads[ti].push_back(values);
            claim = eval_round_poly(values, challenges[round]);
            s.bind(challenges[round]);
            m.bind(challenges[round]);
          }
        });
      }
      EXPECT_EQ(by_threads[0], by_threads[1]);
      EXPECT_EQ(by_threads[0], by_threads[2]);
    }
  }
}

// Degree 15 (16 points) works; 16 is an internal fault at point 16.
TEST(RoundPoly, DegreeBound) {
  SourceArena arena(4);
  for (unsigned degree : {15u, 16u}) {
    SumcheckInput in;
    in.num_vars = 2;
    in.sources = arena.every_kind(2);
    in.terms = {{B256::one(), std::vector<uint64_t>(degree, 28)}};
    SumcheckState s = SumcheckState::create(in, {});
    if (degree == 15) {
      EXPECT_EQ(s.round_poly(B256::zero()).size(), 16u);
    } else {
      EXPECT_THROW(s.round_poly(B256::zero()), InternalFault);
    }
  }
}

// A zerocheck round 0 ignores the claim; p0 = 1 later evaluates every eq
// point and takes no inverse.
TEST(RoundPoly, ZerocheckFirstEqPoint) {
  SourceArena arena(5);
  SumcheckInput in = random_input(arena, 3, true, 3, 4);
  // Round 1 binds coordinate 1 of the Eq point: make it one.
  std::vector<B256> point = in.sources[2].get_if<PolyVariant::Eq>()->point;
  point[1] = B256::one();
  in.sources[2] = PolyVariant::eq(in.sources[2].get_if<PolyVariant::Eq>()->scale, point);
  test::add_vanishing_correction(in, arena);
  SumcheckState s = SumcheckState::create(in, {});
  EXPECT_EQ(s.round_poly(B256::zero()), s.round_poly(arena.element()));
  EXPECT_EQ(plan_round(s).first_eq_point, 2u);
  const B256 r = arena.element();
  const B256 claim = eval_round_poly(s.round_poly(B256::zero()), r);
  s.bind(r);
  EXPECT_EQ(plan_round(s).first_eq_point, 0u);
  const auto v = s.round_poly(claim);
  EXPECT_EQ(tower_to_poly(v[0]) + tower_to_poly(v[1]), claim);
}

TEST(EvalRoundPoly, AgainstLagrangeAndEdges) {
  SourceArena arena(6);
  const B256 r = arena.element();
  EXPECT_EQ(eval_round_poly({}, r), B256::zero());
  for (size_t n = 1; n <= 16; ++n) {
    const std::vector<B256> v = arena.elements(n);
    std::vector<B256> poly(n);
    for (size_t i = 0; i < n; ++i) poly[i] = tower_to_poly(v[i]);
    ASSERT_EQ(eval_round_poly(v, r), test::lagrange_at(poly, r)) << n;
    // At a node: the value itself.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(eval_round_poly(v, test::node(i)), poly[i]);
    if (n >= 6) {
      ASSERT_EQ(eval_round_poly(std::span<const B256>(v).first(4), test::node(5)),
                test::lagrange_at(std::span<const B256>(poly).first(4), test::node(5)));
    }
  }
  const std::vector<B256> two = {poly_to_tower(B256::t()), poly_to_tower(B256::one())};
  EXPECT_EQ(eval_round_poly(two, r), (B256::one() + r) * B256::t() + r * B256::one());
  EXPECT_THROW(eval_round_poly(arena.elements(17), r), InternalFault);
}

TEST(Composition, Evaluate) {
  const B256 a = B256::t(), b = B256::t() + B256::one(), c = {{5, 0}, {0, 9}};
  const std::vector<B256> values = {a, b};
  const std::vector<CompositionTerm> terms = {{B256::one(), {0, 1}}, {c, {}}, {c, {1}}};
  EXPECT_EQ(Composition{terms}.evaluate(values), a * b + c + c * b);
  EXPECT_EQ(Composition{{}}.evaluate(values), B256::zero());
  EXPECT_EQ(Composition{terms}.degree(), 2u);
  const std::vector<CompositionTerm> bad = {{B256::one(), {2}}};
  EXPECT_THROW(Composition{bad}.evaluate(values), InternalFault);
}

}  // namespace
}  // namespace morvat
