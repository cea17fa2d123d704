/*
 * Checks that the skip zerocheck returns the right polynomial, as values on the skip domain, by
 * comparing it with a brute-force evaluation of the same seeded table. The whole-run tests vary
 * degree, lane, kernel level and thread count, and expect exact equality because field addition
 * does not depend on order. The row kernel test goes below that entry point: it builds the context
 * by hand, feeds blocks to one or more states, and adds up what finish returns. Two small kernels
 * with predictable output stand in for inline skip kernels, to show how batches, failures and
 * covered terms are handled. Error tests pin the message or the cancellation state.
 */
#include "skip/skip_zerocheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "field/subfield_embedding.h"
#include "field/tower_basis.h"
#include "skip/skip_domain.h"
#include "skip/skip_row_kernel.h"
#include "skip_reference.h"
#include "skip_tables.h"
#include "tests/support/random_sources.h"
#include "tests/support/reference_sources.h"
#include "tests/field/kernel_levels.h"
#include "tests/support/test_pools.h"

namespace morvat {
namespace {

using testing::LagrangeReference;
using testing::Table;
using testing::brute_skip_poly;
using testing::random_table;
using testing::satisfying_table;
using testing::small;

std::string message_of(const ProverError& e) { return e.message(); }

// The lane width of a coefficient is read from its tower bytes; one and zero
// (taken without the tower map) among them.
TEST(SkipZerocheck, CoefficientWidthsFromTheTowerBytes) {
  std::mt19937_64 g(17);
  std::vector<B256> cases = {B256::zero(), B256::one()};
  // The byte counts fall on and between the width limits: 3 bytes need the 32-bit lane, 9 need the
  // 128-bit one, and 17 or 32 fit none.
  for (unsigned bytes : {1u, 2u, 3u, 4u, 8u, 9u, 16u, 17u, 32u}) {
    std::array<uint8_t, 32> t{};
    // Setting the low bit of the last byte keeps it nonzero, so the value really occupies the
    // intended number of bytes whatever the generator returns.
    for (unsigned i = 0; i < bytes; ++i) t[i] = static_cast<uint8_t>(g() | (i + 1 == bytes ? 1 : 0));
    cases.push_back(tower_to_poly(*B256::from_bytes(t)));
  }
  for (const B256& c : cases) {
    const std::array<uint8_t, 32> t = poly_to_tower(c).bytes();
    // The width depends on the highest nonzero byte alone, so zero bytes below it change nothing.
    // Zero itself leaves top at 0 and lands in the narrowest lane.
    size_t top = 32;
    while (top > 0 && t[top - 1] == 0) --top;
    const std::optional<uint64_t> expected = top <= 1    ? std::optional<uint64_t>(8)
                                             : top <= 2  ? std::optional<uint64_t>(16)
                                             : top <= 4  ? std::optional<uint64_t>(32)
                                             : top <= 8  ? std::optional<uint64_t>(64)
                                             : top <= 16 ? std::optional<uint64_t>(128)
                                                         : std::nullopt;
    EXPECT_EQ(skip_coefficient_width(c), expected) << top;
  }
}

TEST(SkipZerocheck, RandomTablesMatchBruteForce) {
  for (uint64_t n : {9u, 10u}) {
    for (uint64_t d : {2u, 3u, 4u}) {
      for (SkipLane lane : {SkipLane::B8, SkipLane::B16}) {
        SCOPED_TRACE(::testing::Message() << "n=" << n << " d=" << d << " lane=" << int(lane));
        // The seed depends on n and d but not on the lane, so both lanes are tested on the same
        // table.
        const std::unique_ptr<Table> table = random_table(n, d, n * 100 + d);
        const Table& t = *table;
        const SkipPlan plan{4, d, lane};
        Result<std::vector<B256>> got = skip_zerocheck(t.input, plan, 1, {}, nullptr);
        ASSERT_TRUE(got.ok()) << message_of(got.error());
        const std::vector<B256> expected = brute_skip_poly(t.input, plan);
        ASSERT_EQ(got.value().size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(got.value()[i], expected[i]) << "point " << i;
      }
    }
  }
}

// Every kernel level against brute force: at the AVX2 level the B16 column
// kernels weight whole 16-point segments in split form (k = 4), otherwise
// (k = 3, and below that level) through unreduced products.
TEST(SkipZerocheck, EveryKernelLevelMatchesBruteForce) {
  const std::unique_ptr<Table> table = random_table(9, 3, 913);
  for (uint64_t k : {3u, 4u}) {
    const SkipPlan plan{k, 3, SkipLane::B16};
    // The reference is computed once, outside the loop over levels, so every level is held to the
    // same values.
    const std::vector<B256> expected = brute_skip_poly(table->input, plan);
    testing::for_each_kernel_level([&] {
      SCOPED_TRACE(::testing::Message() << "k=" << k << " level=" << kernel_level_name(kernel_level()));
      Result<std::vector<B256>> got = skip_zerocheck(table->input, plan, 1, {}, nullptr);
      // A failed assertion returns from the lambda alone, not from the test body.
      ASSERT_TRUE(got.ok()) << message_of(got.error());
      EXPECT_EQ(got.value(), expected);
    });
  }
}

TEST(SkipZerocheck, OneAndManyThreadsAgree) {
  const std::unique_ptr<Table> table = random_table(10, 4, 77);
  const Table& t = *table;
  const SkipPlan plan{4, 4, SkipLane::B16};
  // The one-thread result is the yardstick here; its own correctness rests on the brute-force
  // tests.
  const std::vector<B256> one = skip_zerocheck(t.input, plan, 1, {}, nullptr).value();
  for (size_t threads : {2u, 4u, 8u}) {
    const std::vector<B256> many = test::on_threads(threads, [&] {
      return skip_zerocheck(t.input, plan, threads, {}, nullptr).value();
    });
    EXPECT_EQ(many, one) << threads;
  }
}

TEST(SkipZerocheck, LowerDegreeSlotsOfSatisfiedConstraints) {
  for (SkipLane lane : {SkipLane::B8, SkipLane::B16}) {
    const std::unique_ptr<Table> table = satisfying_table(10, 91 + int(lane));
    const SkipPlan plan{4, 4, lane};
    const std::vector<B256> got = skip_zerocheck(table->input, plan, 1, {}, nullptr).value();
    // The one-thread run is tied to brute force first, so the pooled run below need only equal it.
    EXPECT_EQ(got, brute_skip_poly(table->input, plan)) << int(lane);
    const std::vector<B256> many = test::on_threads(4, [&] {
      return skip_zerocheck(table->input, plan, 4, {}, nullptr).value();
    });
    EXPECT_EQ(many, got);
  }
}

// A skip kernel that adds block + 1 to every stacked point and fails on
// blocks 7 and 8. It takes three blocks at once, and a batch reports its last
// failing block rather than its first.
class CountingSkipKernel final : public InlineSkipKernel {
 public:
  bool matches(std::span<const PolyVariant>, const SkipPlan&) const override { return true; }
  // The kernel keeps no state, yet it must return a real scratch object, since a null one counts
  // as an invariant error for a kernel that matches.
  Result<std::unique_ptr<SkipScratch>> make_scratch(const SkipPlan&) const override {
    return std::make_unique<SkipScratch>();
  }
  Status evaluate(std::span<const PolyVariant>, uint64_t block, SkipScratch&, std::span<B256> out) const override {
    // Both failures return before out is touched, and their messages differ so that a test can
    // tell which block was reported.
    if (block == 7) return ProverError::protocol("skip", "t7");
    if (block == 8) return ProverError::protocol("skip", "t8");
    B256 v;
    // Using block + 1 gives block 0 a nonzero share too, so leaving it out would show in the sums.
    v.c0.lo = block + 1;
    for (B256& o : out) o += v;
    return {};
  }
  uint64_t block_batch() const override { return 3; }
  // Block first + b writes to its own stretch of out, starting at b * stride. The loop carries on
  // after a failure and keeps the latest error, so a batch over blocks 6 to 8 returns t8 although
  // t7 came first.
  Status evaluate_blocks(std::span<const PolyVariant> sources, uint64_t first, uint64_t count, SkipScratch& scratch,
                         std::span<B256> out, uint64_t stride) const override {
    ++batches;
    Status last;
    for (uint64_t b = 0; b < count; ++b)
      if (Status s = evaluate(sources, first + b, scratch, out.subspan(b * stride, stride)); !s.ok()) last = s;
    return last;
  }
  // Mutable because the kernel interface is const. It is a plain counter without synchronisation,
  // so this kernel must stay on one thread.
  mutable uint64_t batches = 0;
};

// The row kernel alone: blocks given to one state in order, or shuffled over
// three states, add up to the same sums.
TEST(SkipRowKernel, StatesAndBlockOrderDoNotMatter) {
  // The table has 2^9 = 512 rows, which k = 4 divides into 32 blocks of 16. That is where the
  // block counts below come from.
  Table t(9, 5);
  const uint64_t e1 = t.add(PolyVariant::ext_slice(t.arena.ext(t.rows), t.rows));
  const uint64_t e2 = t.add(PolyVariant::ext_slice_next(t.arena.ext(t.rows), t.rows));
  const uint64_t col = t.column_source(ColumnType::B32);
  const uint64_t lc = t.add(PolyVariant::linear_combination({e1, col}, {t.arena.element(), t.arena.element()}));
  const uint64_t ind = t.row_indicator(37);
  const SkipPlan plan{4, 3, SkipLane::B16};
  const SkipDomain domain = SkipDomain::create(plan).value();
  // The first 16 domain points carry the rows themselves. The two shifts are the first points of
  // the second and third groups of 16, onto which the rows are extended for degree 3.
  SkipExtensionContext extension{AdditiveNtt::create(4).value(), {domain.points[16], domain.points[32]}, 16};
  SkipComposition comp;
  comp.plain.push_back({t.arena.element(), {e1, col}, {}});
  comp.plain.push_back({t.arena.element(), {lc}, {}});
  comp.weighted.push_back({t.arena.element(), {e1, e2}, {}, {}});
  comp.weighted.push_back({t.arena.element(), {e2}, {}, {SkipSegment::kDegree, 2}});
  // Row 37 is 2 * 16 + 5, so the indicator is zero outside block 2. The activity {true, 2} states
  // this, and must agree with the layout's entries for the same source.
  comp.weighted.push_back({t.arena.element(), {ind, e1}, {true, 2}, {}});
  SkipLayout layout;
  const size_t count = t.input.sources.size();
  // Slots are dense positions in the gather and extend lists, while sources keep their own
  // indices. Sources outside the lists stay at kNoSlot.
  layout.gather_slot.assign(count, SkipLayout::kNoSlot);
  layout.extend_slot.assign(count, SkipLayout::kNoSlot);
  layout.gather_activity.resize(count);
  layout.extend_activity.resize(count);
  for (uint64_t s : {e1, e2, col, lc, ind}) {
    // The slot is read before the push, so that it names the position the source is about to take.
    layout.gather_slot[s] = layout.gather.size();
    layout.gather.push_back(s);
  }
  for (uint64_t s : {e1, e2, col, lc, ind}) {
    layout.extend_slot[s] = layout.extend.size();
    layout.extend.push_back(s);
  }
  layout.gather_activity[ind] = layout.extend_activity[ind] = {true, 2};
  // Random weights are enough, because the test compares sums with each other and not with a real
  // eq polynomial.
  SkipEqWeights eq{t.arena.elements(16), t.arena.elements(32)};
  std::vector<ColumnSource> readers;
  for (const PolyVariant& s : t.input.sources) readers.push_back(ColumnSource::from_poly_variant(s));
  // Both segments named by the weighted terms must be listed: the default one and the degree 2
  // one.
  const SkipSegment segments[] = {{}, {SkipSegment::kDegree, 2}};
  SkipRowContext ctx;
  ctx.sources = t.input.sources;
  ctx.readers = readers;
  ctx.plan = plan;
  // The context borrows these objects by pointer, so they have to outlive the states that use
  // them.
  ctx.extension = &extension;
  ctx.composition = &comp;
  ctx.layout = &layout;
  ctx.eq = &eq;
  ctx.segments = segments;

  SkipRowState one = SkipRowState::create(ctx).value();
  for (uint64_t c = 0; c < 32; ++c) ASSERT_TRUE(skip_row_kernel(one, c).ok());
  // Finishing consumes the state, hence the move; each later check creates a state of its own.
  const SkipPartial expected = std::move(one).finish().value();

  std::vector<uint64_t> order(32);
  for (uint64_t c = 0; c < 32; ++c) order[c] = c;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
  std::vector<SkipRowState> states;
  for (int i = 0; i < 3; ++i) states.push_back(SkipRowState::create(ctx).value());
  // Dealing the blocks round robin gives the three states 11, 11 and 10 of them, in an order
  // unrelated to their position in the table.
  for (size_t i = 0; i < order.size(); ++i) ASSERT_TRUE(skip_row_kernel(states[i % 3], order[i]).ok());
  SkipPartial sum{std::vector<B256>(expected.base.size()), std::vector<B256>(expected.stacked.size())};
  for (SkipRowState& s : states) {
    const SkipPartial p = std::move(s).finish().value();
    for (size_t i = 0; i < p.base.size(); ++i) sum.base[i] += p.base[i];
    for (size_t i = 0; i < p.stacked.size(); ++i) sum.stacked[i] += p.stacked[i];
  }
  EXPECT_EQ(sum.base, expected.base);
  EXPECT_EQ(sum.stacked, expected.stacked);

  // Batches of blocks: the kernel's batch sets the state's, and a batch adds
  // what its blocks add one at a time. Where a batch fails the error is its
  // lowest failing block's, whatever the kernel reported.
  const CountingSkipKernel counting;
  const InlineSkipKernel* const kernels[] = {&counting};
  ctx.kernels = kernels;
  EXPECT_EQ(skip_block_batch(kernels), 3u);
  SkipRowState singles = SkipRowState::create(ctx).value();
  SkipRowState batched = SkipRowState::create(ctx).value();
  EXPECT_EQ(batched.block_batch(), 3u);
  for (uint64_t c = 0; c < 32; ++c) {
    // Blocks 7 and 8 fail by design, and block 6 would share their batch. All three are left out
    // on both sides so that the sums stay comparable.
    if (c >= 6 && c <= 8) continue;
    ASSERT_TRUE(singles.run_block(c).ok());
  }
  // Nine full batches cover 27 of the 29 remaining blocks. The last two, 30 and 31, form a short
  // batch, which must be accepted as well.
  for (uint64_t c : {0u, 3u, 9u, 12u, 15u, 18u, 21u, 24u, 27u}) ASSERT_TRUE(batched.run_blocks(c, 3).ok());
  ASSERT_TRUE(batched.run_blocks(30, 2).ok());
  // Nine full batches and one short one make ten. The count also shows that run_block on the other
  // state did not go through evaluate_blocks.
  EXPECT_EQ(counting.batches, 10u);
  const SkipPartial with_singles = std::move(singles).finish().value();
  const SkipPartial with_batches = std::move(batched).finish().value();
  EXPECT_EQ(with_batches.base, with_singles.base);
  EXPECT_EQ(with_batches.stacked, with_singles.stacked);
  EXPECT_NE(with_batches.stacked, expected.stacked);
  SkipRowState failing = SkipRowState::create(ctx).value();
  // The kernel answers this batch with t8, so the state has to find the lowest failing block by
  // itself to report t7.
  const Status f = failing.run_blocks(6, 3);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(message_of(f.error()), "Protocol error (skip): t7");
  // A failed block leaves its error in the state, so finish returns it again and no partial sums
  // come out.
  EXPECT_EQ(message_of(std::move(failing).finish().error()), "Protocol error (skip): t7");
  ctx.kernels = {};

  // A set cancel flag fails the block before anything changes.
  std::atomic<uint8_t> flag{1};
  ctx.cancel = &flag;
  SkipRowState cancelled = SkipRowState::create(ctx).value();
  const Status s = skip_row_kernel(cancelled, 0);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is_cancellation());
  // Cancellation sticks in the same way: the state cannot be finished after it.
  Result<SkipPartial> after = std::move(cancelled).finish();
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().is_cancellation());
}

TEST(SkipZerocheck, Errors) {
  const std::unique_ptr<Table> table = random_table(9, 3, 4);
  const SumcheckInput& in = table->input;
  // An unexpected success becomes the text <ok>, so a failed comparison prints something readable
  // instead of reading an error that does not exist.
  auto error = [](Result<std::vector<B256>> r) { return r.ok() ? std::string("<ok>") : message_of(r.error()); };
  EXPECT_EQ(error(skip_zerocheck(in, {0, 3, SkipLane::B8}, 1, {}, nullptr)), "Invariant violation: ss03");
  SumcheckInput tiny = in;
  // Three variables cannot hold a skip of four. The sources are left as they are, since the plan
  // is refused either way.
  tiny.num_vars = 3;
  EXPECT_EQ(error(skip_zerocheck(tiny, {4, 3, SkipLane::B8}, 1, {}, nullptr)), "Invariant violation: ss03");
  EXPECT_EQ(error(skip_zerocheck(in, {6, 5, SkipLane::B8}, 1, {}, nullptr)),
            "Protocol error (skip): lane field has no Cantor basis of the skip's dimension");
  SumcheckInput bad_eq = in;
  bad_eq.eq_source = 999;
  EXPECT_EQ(error(skip_zerocheck(bad_eq, {4, 3, SkipLane::B8}, 1, {}, nullptr)), "Protocol error (skip): ss05");
  bad_eq.eq_source = 1;  // a column
  EXPECT_EQ(error(skip_zerocheck(bad_eq, {4, 3, SkipLane::B8}, 1, {}, nullptr)), "Protocol error (skip): ss05");
  SumcheckInput short_eq = in;
  // The eq source has three coordinates while the table has nine variables, so its length is what
  // gets refused.
  short_eq.sources[0] = PolyVariant::eq(B256::one(), {B256::one(), B256::one(), B256::zero()});
  EXPECT_EQ(error(skip_zerocheck(short_eq, {4, 3, SkipLane::B8}, 1, {}, nullptr)), "Protocol error (skip): ss02");
  // d = 1: a term made of the eq source alone is a lane group with no coset.
  SumcheckInput lonely = in;
  lonely.terms = {{B256::one(), {0}}};
  EXPECT_EQ(error(skip_zerocheck(lonely, {4, 1, SkipLane::B8}, 1, {}, nullptr)), "Protocol error (skip): ss06");
  std::atomic<uint8_t> cancel{1};
  // The flag is set before the call, so both the one-thread path and the pooled path must notice
  // it and give a cancellation, not a result.
  for (uint64_t threads : {1u, 4u}) {
    Result<std::vector<B256>> r =
        test::on_threads(4, [&] { return skip_zerocheck(in, {4, 3, SkipLane::B8}, threads, {}, &cancel); });
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancellation());
  }
}

TEST(SkipZerocheck, DegreeOneAndSumcheckMode) {
  // d = 1: only the plain terms remain, on the block's rows.
  {
    Table t(9, 8);
    const uint64_t a = t.column_source(ColumnType::B32), e = t.add(PolyVariant::ext_slice(t.arena.ext(t.rows), t.rows));
    t.plain_term(t.arena.element(), {a});
    t.plain_term(t.arena.element(), {e});
    t.eq_term(t.arena.element(), {a});  // vanishes on every coset: dropped
    const SkipPlan plan{4, 1, SkipLane::B8};
    Result<std::vector<B256>> r = skip_zerocheck(t.input, plan, 1, {}, nullptr);
    ASSERT_TRUE(r.ok()) << message_of(r.error());
    const std::vector<B256> got = r.value();
    // Degree 1 over a block of 2^4 rows leaves exactly 16 values.
    EXPECT_EQ(got.size(), 16u);
    EXPECT_EQ(got, brute_skip_poly(t.input, plan));
  }
  // Without an eq source every term is plain and every coset is summed.
  {
    const std::unique_ptr<Table> table = random_table(9, 3, 12);
    SumcheckInput in = table->input;
    // The eq polynomial remains among the sources; it just loses its special role, and brute force
    // is given the same changed input.
    in.eq_source.reset();
    const SkipPlan plan{4, 3, SkipLane::B16};
    EXPECT_EQ(skip_zerocheck(in, plan, 1, {}, nullptr).value(), brute_skip_poly(in, plan));
  }
}

// An inline kernel whose skip kernel takes over a root range and adds one to
// every point of the main segment of every block.
class OnesSkipKernel final : public InlineSkipKernel {
 public:
  explicit OnesSkipKernel(bool scratch) : scratch_(scratch) {}
  // The match depends on both degree and lane, so the same kernel can be switched off by asking
  // for a B16 plan.
  bool matches(std::span<const PolyVariant>, const SkipPlan& plan) const override {
    return plan.d == 4 && plan.lane == SkipLane::B8;
  }
  Result<std::unique_ptr<SkipScratch>> make_scratch(const SkipPlan&) const override {
    // This returns success with a null scratch, which is different from returning an error; the
    // caller has to notice it.
    if (!scratch_) return std::unique_ptr<SkipScratch>();
    return std::make_unique<SkipScratch>();
  }
  Status evaluate(std::span<const PolyVariant>, uint64_t, SkipScratch&, std::span<B256> out) const override {
    // For d = 4 the main segment is three groups of 16 points, 48 in all. The block's own rows are
    // not part of it. Values are added, not assigned, as out may already hold other sums.
    for (size_t p = 0; p < 3 * 16; ++p) out[p] += B256::one();
    return {};
  }

 private:
  bool scratch_;
};

class CoveringKernel final : public InlineKernel {
 public:
  CoveringKernel(std::pair<uint64_t, uint64_t> range, bool scratch) : range_(range), skip_(scratch) {}
  // Left empty because the tests drive this class through its skip kernel.
  void evaluate(std::span<const ColumnPair>, std::span<const B256Pair>, size_t, std::span<B256Pair>, size_t,
                InlineScratch&) const override {}
  std::pair<uint64_t, uint64_t> root_range() const override { return range_; }
  std::span<const uint32_t> columns() const override { return {}; }
  std::unique_ptr<InlineScratch> make_scratch() const override { return std::make_unique<InlineScratch>(); }
  // The pointer refers to a member, so it is valid for as long as this kernel lives.
  const InlineSkipKernel* skip_kernel() const override { return &skip_; }

 private:
  std::pair<uint64_t, uint64_t> range_;
  OnesSkipKernel skip_;
};

TEST(SkipZerocheck, InlineSkipKernelsTakeOverTheirRoots) {
  const std::unique_ptr<Table> table = random_table(9, 4, 21);
  const SkipPlan plan{4, 4, SkipLane::B8};
  // The range is half open: terms 2 to 8 are taken over, seven in all, matching the erase below.
  const std::pair<uint64_t, uint64_t> covered{2, 9};
  std::vector<std::unique_ptr<InlineKernel>> kernels;
  kernels.push_back(std::make_unique<CoveringKernel>(covered, true));
  const std::vector<B256> got = skip_zerocheck(table->input, plan, 1, kernels, nullptr).value();
  // Expected: the other terms from first principles, plus the kernel's ones
  // weighted by the blocks' eq weights (which sum to one) and the extension of
  // the eq row weights.
  SumcheckInput rest = table->input;
  rest.terms.erase(rest.terms.begin() + covered.first, rest.terms.begin() + covered.second);
  std::vector<B256> expected = brute_skip_poly(rest, plan);
  const SkipDomain domain = SkipDomain::create(plan).value();
  const std::vector<B256> eq_rows = test::reference_rows(table->input.sources, 0, table->rows);
  std::vector<B256> eq_low(16);
  for (uint64_t s = 0; s < 16; ++s) {
    B256 w = B256::one();
    const auto& point = std::get<PolyVariant::Eq>(table->input.sources[0].payload()).point;
    // The low four coordinates give the weight of each row inside a block. Row 5, binary 0101,
    // gets p0 * (p1 + 1) * p2 * (p3 + 1).
    for (uint64_t j = 0; j < 4; ++j) w *= ((s >> j) & 1) ? point[j] : point[j] + B256::one();
    eq_low[s] = w;
  }
  const LagrangeReference<B256> lagrange(std::vector<B256>(domain.points.begin(), domain.points.begin() + 16));
  // The sum starts at point 16 because the kernel adds nothing on the first 16 points, which are
  // the block's own rows.
  for (size_t p = 16; p < expected.size(); ++p) expected[p] += lagrange.at(eq_low, domain.points[p]);
  EXPECT_EQ(got, expected);
  // The same through the pool.
  EXPECT_EQ(test::on_threads(4, [&] { return skip_zerocheck(table->input, plan, 4, kernels, nullptr).value(); }), got);
  // A skip kernel without a scratch would drop its roots: an invariant error.
  std::vector<std::unique_ptr<InlineKernel>> broken;
  broken.push_back(std::make_unique<CoveringKernel>(covered, false));
  Result<std::vector<B256>> r = skip_zerocheck(table->input, plan, 1, broken, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(message_of(r.error()), "Invariant violation: sn01");
  // A kernel that does not match the plan takes nothing over.
  EXPECT_EQ(skip_zerocheck(table->input, {4, 4, SkipLane::B16}, 1, broken, nullptr).value(),
            brute_skip_poly(table->input, {4, 4, SkipLane::B16}));
  (void)eq_rows;
}

}  // namespace
}  // namespace morvat
