/*
 * Checks how lookup buses get their random points and how a table turns a point into row weights.
 * The draw gathers lookup buses from the main table and the chiplets, takes the largest height per
 * bus, absorbs that list into the transcript and then squeezes coordinates; a byte-level reference
 * transcript replays the same steps. A table then uses as many leading coordinates as it has
 * variables and folds the rest into one factor, which scales its weights. Raw points are in the
 * tower basis, so expected values go through tower_to_poly first.
 */
#include "bus/lookup_bus_points.h"

#include <gtest/gtest.h>

#include <random>

#include "bus/lookup_bus_draw.h"
#include "field/inverse.h"
#include "field/tower_basis.h"
#include "tests/support/byte_stream_transcript.h"

namespace morvat {
namespace {

using testing::ByteStreamTranscript;

PermutationCheck endpoint(std::string id, BusKind kind) {
  PermutationCheck e;
  e.bus_id = std::move(id);
  e.spec.kind = kind;
  return e;
}

// The span only views the string's bytes, so the string must outlive it; the callers here pass
// literals.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

ChipletDef chiplet(std::vector<PermutationCheck> eps) {
  ChipletDef d;
  d.permutation_checks = std::move(eps);
  return d;
}

B256 rnd(std::mt19937_64& g) { return {{g(), g()}, {g(), g()}}; }

TEST(LookupBusDraw, FramingByteForByte) {
  // "a" is a proper prefix of "ab" and comes first; "zz" is a Permutation bus.
  const std::vector<PermutationCheck> main = {endpoint("ab", BusKind::Lookup), endpoint("zz", BusKind::Permutation),
                                              endpoint("one", BusKind::Lookup)};
  std::vector<ChipletDef> defs = {chiplet({endpoint("a", BusKind::Lookup), endpoint("ab", BusKind::Lookup)}),
                                  chiplet({endpoint("b", BusKind::Lookup)}),
                                  // no trace: contributes nothing
                                  chiplet({endpoint("c", BusKind::Lookup), endpoint("ab", BusKind::Lookup)})};
  // Traces match chiplets by position, and create takes the log of the height: 5 gives 32 rows and
  // 0 gives one. The third chiplet has no trace, so bus "c" must not appear at all.
  std::vector<ColumnTrace> traces;
  traces.push_back(std::move(ColumnTrace::create(5).value()));
  traces.push_back(std::move(ColumnTrace::create(0).value()));
  // Main has 8 rows: "ab" -> max(8, 32) = 32, "a" -> 32, "b" -> 1, "one" -> 8.
  Transcript t = Transcript::create(bytes_of("caller"));
  Result<LookupBusPoints> got = draw_lookup_bus_points(main, 8, defs, traces, t);
  ASSERT_TRUE(got.ok());

  ByteStreamTranscript ref("caller");
  const std::vector<std::pair<std::string, uint64_t>> buses = {{"a", 32}, {"ab", 32}, {"b", 1}, {"one", 8}};
  // The count and every id with its height are absorbed before the first squeeze, so each
  // coordinate depends on the whole list of buses. Each id is then absorbed again just ahead of
  // its own coordinates.
  ref.u64("lookup_bus_count", 4);
  for (const auto& [id, n] : buses) {
    ref.bytes("lookup_bus_id", id);
    ref.u64("lookup_bus_n_max", n);
  }
  LookupBusPoints want;
  for (const auto& [id, n] : buses) {
    ref.bytes("lookup_bus_id", id);
    // Indexing creates the entry even when no coordinate follows, so "b", with height 1, is
    // expected as a present but empty point.
    auto& coords = want[id];
    // One squeeze per halving: height 32 gives five coordinates and height 8 gives three.
    for (uint64_t k = n; k > 1; k >>= 1) coords.push_back(copy_bytes32(ref.squeeze("r_bus")));
  }
  EXPECT_EQ(*got, want);
  EXPECT_EQ((*got)["b"].size(), 0u);
  EXPECT_EQ((*got)["a"].size(), 5u);
  // The live transcripts agree after the stage.
  EXPECT_EQ(t.squeeze("after"), ref.squeeze("after"));
  // Two labels of the framing spelled out: 16 label bytes, no padding, count.
  const std::vector<uint8_t>& s = ref.stream();
  const size_t start = 24 + 8 + 8;  // "morvat-transcript-v2" + pad, length, "caller" + pad
  // The label takes 16 bytes and the count 8, so this bound covers the reads below. The count is
  // little-endian, which puts the 4 in its first byte.
  ASSERT_GT(s.size(), start + 24);
  EXPECT_EQ(std::string(s.begin() + start, s.begin() + start + 16), "lookup_bus_count");
  EXPECT_EQ(s[start + 16], 4);
}

TEST(LookupBusDraw, NoLookupBusAbsorbsOnlyTheCount) {
  const std::vector<PermutationCheck> main = {endpoint("p", BusKind::Permutation)};
  Transcript t = Transcript::create(bytes_of("x"));
  Result<LookupBusPoints> got = draw_lookup_bus_points(main, 4, {}, {}, t);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  ByteStreamTranscript ref("x");
  // Even with no lookup bus the zero count is absorbed, so the transcript state still moves.
  ref.u64("lookup_bus_count", 0);
  EXPECT_EQ(t.squeeze("after"), ref.squeeze("after"));
}

TEST(LookupBusDraw, BadHeightFailsBeforeAnyAbsorb) {
  const std::vector<PermutationCheck> main = {endpoint("a", BusKind::Lookup), endpoint("b", BusKind::Lookup)};
  for (uint64_t rows : {uint64_t{0}, uint64_t{12}}) {
    Transcript t = Transcript::create(bytes_of("x"));
    Result<LookupBusPoints> got = draw_lookup_bus_points(main, rows, {}, {}, t);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), ProverError::protocol("transcript", "lookup bus N_max must be a non-zero power of two"));
    // Matching a fresh transcript shows that not even the bus count was absorbed before the height
    // was rejected.
    EXPECT_EQ(t.squeeze("after"), ByteStreamTranscript("x").squeeze("after"));
  }
}

TEST(LookupBusPoint, CoordinatesFactorAndErrors) {
  std::mt19937_64 g(2);
  LookupBusPoints points;
  for (int j = 0; j < 5; ++j) points["bus"].push_back(rnd(g));
  // A bus with an empty point is valid for a 1-row table, unlike a bus with no entry, which is an
  // error.
  points["empty"] = {};
  for (uint64_t rows : {uint64_t{1}, uint64_t{4}, uint64_t{32}}) {
    Result<LookupPoint> p = lookup_bus_point(points, "bus", rows);
    ASSERT_TRUE(p.ok());
    const size_t n = std::countr_zero(rows);
    ASSERT_EQ(p->coordinates.size(), n);
    B256 f = B256::one();
    for (size_t j = 0; j < 5; ++j) {
      const B256 r = tower_to_poly(points["bus"][j]);
      if (j < n)
        EXPECT_EQ(p->coordinates[j], r);
      else
        f = f * (B256::one() + r);
    }
    EXPECT_EQ(p->factor, f);
  }
  Result<LookupPoint> e = lookup_bus_point(points, "empty", 1);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->coordinates.empty());
  EXPECT_EQ(e->factor, B256::one());
  // 64 rows need six coordinates and the bus has five.
  EXPECT_EQ(lookup_bus_point(points, "bus", 64).error(),
            ProverError::protocol("LogUp", "r_bus shorter than table num_vars"));
  EXPECT_EQ(lookup_bus_point(points, "other", 4).error(),
            ProverError::protocol("LogUp", "lookup bus spec missing r_bus point"));
}

TEST(LookupBusPoint, WeightsAreTheScaledEqTable) {
  std::mt19937_64 g(3);
  LookupBusPoints points;
  for (int j = 0; j < 16; ++j) points["big"].push_back(rnd(g));
  for (int j = 0; j < 3; ++j) points["small"].push_back(rnd(g));
  const std::vector<PermutationCheck> eps = {endpoint("big", BusKind::Lookup), endpoint("perm", BusKind::Permutation),
                                             endpoint("big", BusKind::Lookup), endpoint("small", BusKind::Lookup)};
  // 2^15 rows reaches the parallel doubling; the factor is (1 + r_15).
  Result<LookupWeights> w = lookup_bus_points(std::span(eps).first(3), uint64_t{1} << 15, points);
  ASSERT_TRUE(w.ok());
  // The two "big" endpoints share one weight vector, and the Permutation endpoint adds none.
  ASSERT_EQ(w->size(), 1u);
  const std::vector<B256>& big = w->at("big");
  const B256 factor = B256::one() + tower_to_poly(points["big"][15]);
  B256 sum = B256::zero();
  for (const B256& x : big) sum += x;
  // For each coordinate the two choices r and 1 + r add up to one, so the weights of all rows sum
  // to one and only the factor remains.
  EXPECT_EQ(sum, factor);
  for (uint64_t row : {uint64_t{0}, uint64_t{1}, uint64_t{12345}, (uint64_t{1} << 15) - 1}) {
    B256 want = factor;
    for (int b = 0; b < 15; ++b) {
      const B256 r = tower_to_poly(points["big"][b]);
      // Bit b of the row chooses between r and 1 + r, so row 0 takes 1 + r for all 15 coordinates
      // and the last row takes r for all of them.
      want = want * (((row >> b) & 1) ? r : B256::one() + r);
    }
    EXPECT_EQ(big[row], want) << row;
  }
  // Any endpoint's failure fails the table.
  Result<LookupWeights> tall = lookup_bus_points(eps, 16, points);
  // 16 rows need four coordinates: "big" has enough, but "small" has three, and its failure is
  // returned for the whole call.
  EXPECT_EQ(tall.error(), ProverError::protocol("LogUp", "r_bus shorter than table num_vars"));
  // A table at the bus's full height has factor 1.
  Result<LookupWeights> s = lookup_bus_points(std::span(eps).last(1), 8, points);
  ASSERT_TRUE(s.ok());
  B256 total = B256::zero();
  for (const B256& x : s->at("small")) total += x;
  EXPECT_EQ(total, B256::one());
  // A 1-row table on an empty point has the weight vector [1].
  LookupBusPoints one = {{"small", {}}};
  EXPECT_EQ(lookup_bus_points(std::span(eps).last(1), 1, one)->at("small"), std::vector<B256>{B256::one()});
}

}  // namespace
}  // namespace morvat
