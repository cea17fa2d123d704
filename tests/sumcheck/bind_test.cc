#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "field/subfield_embedding.h"
#include "platform/internal_fault.h"
#include "sumcheck/packed_bit_kernel.h"
#include "sumcheck/sumcheck_state.h"
#include "tests/support/random_sources.h"
#include "tests/support/reference_sources.h"
#include "tests/field/kernel_levels.h"
#include "tests/support/test_pools.h"

namespace morvat {
namespace {

using test::SourceArena;

// The registry: one entry of every kind, a B8 group of two, a B64 group of 64
// and a PackedBitNext group, over 2^n rows.
SumcheckInput mixed_registry(SourceArena& arena, uint64_t n) {
  SumcheckInput in;
  in.num_vars = n;
  in.sources = arena.every_kind(n);
  for (auto&& g : {arena.packed_group(ColumnType::B8, n, 2, false), arena.packed_group(ColumnType::B64, n, 64, false),
                   arena.packed_group(ColumnType::B16, n, 5, true), arena.packed_group(ColumnType::B32, n, 1, true)})
    for (const PolyVariant& v : g) in.sources.push_back(v);
  in.sources.push_back(PolyVariant::linear_combination({in.sources.size() - 3, 40}, arena.elements(2)));
  return in;
}

// Every source of the state read pair by pair equals its reference rows.
void expect_matches(const SumcheckState& s, const std::vector<std::vector<B256>>& refs, const std::string& where) {
  for (size_t i = 0; i < refs.size(); ++i) {
    for (uint64_t r = 0; r + 1 < s.rows(); r += 2) {
      const B256Pair got = s.read_pair(i, r);
      ASSERT_EQ(got.first, refs[i][r]) << where << " source " << i << " (tag " << s.sources()[i].tag() << ") row " << r;
      ASSERT_EQ(got.second, refs[i][r + 1]) << where << " source " << i << " row " << r + 1;
    }
  }
}

// After k binds every source equals its reference folded k times, for every
// variant, window and group shape; at the end the final values are the
// reference evaluations at the challenges.
TEST(Bind, EverySourceEqualsItsFoldedReference) {
  for (uint64_t n : {3, 5}) {
    for (uint64_t w : {uint64_t{2}, uint64_t{3}, n}) {
      SourceArena arena(100 * n + w);
      SumcheckInput in = mixed_registry(arena, n);
      in.fold_window = w;
      std::vector<std::vector<B256>> refs;
      for (size_t i = 0; i < in.sources.size(); ++i) refs.push_back(test::reference_rows(in.sources, i, uint64_t{1} << n));
      std::vector<std::vector<B256>> initial = refs;
      SumcheckState s = SumcheckState::create(in, {});
      ASSERT_FALSE(s.packed_groups().empty());
      std::vector<B256> challenges;
      for (uint64_t k = 0; k < n; ++k) {
        const B256 r = arena.element();
        challenges.push_back(r);
        s.bind(r);
        for (auto& ref : refs) ref = test::reference_fold(ref, r);
        EXPECT_EQ(s.round(), k + 1);
        EXPECT_EQ(s.rows(), uint64_t{1} << (n - k - 1));
        EXPECT_EQ(s.pending(), std::min(k + 1, w));
        EXPECT_EQ(s.pending_eq().size(), uint64_t{1} << s.pending());
        expect_matches(s, refs, "n=" + std::to_string(n) + " w=" + std::to_string(w) + " k=" + std::to_string(k + 1));
      }
      const auto finals = s.final_values();
      ASSERT_EQ(finals.size(), initial.size());
      for (size_t i = 0; i < initial.size(); ++i)
        EXPECT_EQ(finals[i], test::reference_evaluate(initial[i], challenges)) << "n=" << n << " w=" << w << " " << i;
    }
  }
}

TEST(Bind, PendingTableAndVariantsAfterEachBind) {
  SourceArena arena(7);
  SumcheckInput in = mixed_registry(arena, 4);
  in.fold_window = 2;
  SumcheckState s = SumcheckState::create(in, {});
  s.bind(B256::zero());
  EXPECT_EQ(s.pending_eq(), (std::vector<B256>{B256::one(), B256::zero()}));
  for (size_t i = 0; i < s.sources().size(); ++i) {
    using K = ColumnSource::Kind;
    const K k = s.sources()[i].kind();
    const K was = ColumnSource::from_poly_variant(in.sources[i]).kind();
    K expected = was;
    if (was == K::ExtSlice || was == K::ExtSliceNext) expected = K::ExtSliceFolded;
    if (was == K::PackedBit || was == K::PackedBitNext) expected = K::PackedBitFolded;
    if (was == K::Gathered || was == K::Strided || was == K::Rotated || was == K::Column || was == K::ColumnNext ||
        was == K::BitSum)
      expected = K::ExtOwned;
    EXPECT_EQ(k, expected) << i;
  }
  EXPECT_EQ(s.lift_slot_count(), 0u);
  for (uint32_t slot : s.lift_slots()) EXPECT_EQ(slot, 0xFFFFFFFFu);
  const B256 r = arena.element();
  s.bind(r);
  const std::vector<B256> table = s.pending_eq();
  s.bind(arena.element());  // the window is full: the table stays
  EXPECT_EQ(s.pending_eq(), table);
  EXPECT_EQ(s.pending(), 2u);
  for (const ColumnSource& src : s.sources()) {
    EXPECT_NE(src.kind(), ColumnSource::Kind::ExtSliceFolded);
    EXPECT_NE(src.kind(), ColumnSource::Kind::PackedBitFolded);
  }
}

// Two states agree when every field the rounds read does.
void expect_same_state(const SumcheckState& a, const SumcheckState& b) {
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.pending_eq(), b.pending_eq());
  ASSERT_EQ(a.sources().size(), b.sources().size());
  for (size_t i = 0; i < a.sources().size(); ++i) {
    ASSERT_EQ(a.sources()[i].kind(), b.sources()[i].kind()) << i;
    ASSERT_EQ(a.sources()[i].len(), b.sources()[i].len()) << i;
    for (uint64_t r = 0; r + 1 < a.rows(); r += 2) ASSERT_EQ(a.read_pair(i, r), b.read_pair(i, r)) << i << " " << r;
  }
  ASSERT_EQ(a.final_values(), b.final_values());
}

// Sequential and parallel binds give identical states, on both sides of the
// parallel threshold (rows x sources = 16384).
TEST(Bind, ThreadCountChangesNothing) {
  for (uint64_t n : {9, 10, 15}) {
    auto run = [&](size_t threads) {
      return test::on_threads(threads, [&] {
        SourceArena arena(n);
        SumcheckInput in;
        in.num_vars = n;
        in.fold_window = 3;
        // 16 sources: 2^10 x 16 = 16384 folds sequentially, 2^15 x 16 does not.
        in.sources.push_back(PolyVariant::ext_slice(arena.ext(uint64_t{1} << n), uint64_t{1} << n));
        for (auto&& v : arena.packed_group(ColumnType::B64, n, 12, false)) in.sources.push_back(v);
        in.sources.push_back(PolyVariant::column(ColumnType::B16, arena.column(ColumnType::B16, uint64_t{1} << n).data,
                                                 uint64_t{1} << n));
        in.sources.push_back(PolyVariant::column(ColumnType::Bit, arena.column(ColumnType::Bit, uint64_t{1} << n).data,
                                                 uint64_t{1} << n));
        in.sources.push_back(PolyVariant::eq(arena.element(), arena.elements(n)));
        SumcheckState s = SumcheckState::create(in, {});
        for (int k = 0; k < 5; ++k) s.bind(arena.element());
        return s;
      });
    };
    const SumcheckState one = run(1);
    const SumcheckState many = run(8);
    EXPECT_EQ(one.threads(), 1u);
    EXPECT_EQ(many.threads(), 8u);
    expect_same_state(one, many);
  }
}

// A round read before the bind that materialises the packed groups keeps
// their rows, and the bind folds those: every source, every later round
// polynomial and the final values equal those of a twin state whose binds
// come without rounds (and so sum the cells again), for windows past the
// keeping threshold, on one thread and eight.
TEST(Bind, KeptRoundRowsFoldToTheMaterialisedRows) {
  const uint64_t n = 8;
  for (uint64_t w : {uint64_t{5}, uint64_t{7}}) {
    for (size_t threads : {size_t{1}, size_t{8}}) {
      test::on_threads(threads, [&] {
        SourceArena arena(300 + w);
        SumcheckInput in = mixed_registry(arena, n);
        in.fold_window = w;
        // Every source a factor (the groups' members among them), and one
        // product, so that the rounds read every group.
        for (uint64_t i = 0; i + 1 < in.sources.size(); ++i) in.terms.push_back({arena.element(), {i}});
        in.terms.push_back({B256::one(), {in.sources.size() - 2, in.sources.size() - 3}});
        SumcheckState rounds = SumcheckState::create(in, {});
        SumcheckState binds = SumcheckState::create(in, {});
        ASSERT_FALSE(rounds.packed_groups().empty());
        for (uint64_t k = 0; k < n; ++k) {
          // The claim only sets value 0 of the later rounds; the binds never
          // read it.
          (void)rounds.round_poly(B256::zero());
          const B256 r = arena.element();
          rounds.bind(r);
          binds.bind(r);
          expect_same_state(rounds, binds);
        }
      });
    }
  }
}

// The registry can go before the state: the state owns what it keeps.
TEST(Bind, SourcesOutliveTheirRegistry) {
  SourceArena arena(8);
  std::vector<B256> challenges = arena.elements(4);
  std::vector<std::vector<B256>> refs;
  std::optional<SumcheckState> s;
  {
    SumcheckInput in = mixed_registry(arena, 4);
    for (size_t i = 0; i < in.sources.size(); ++i) refs.push_back(test::reference_rows(in.sources, i, 16));
    s.emplace(SumcheckState::create(in, {}));
  }
  for (const B256& r : challenges) {
    s->bind(r);
    for (auto& ref : refs) ref = test::reference_fold(ref, r);
  }
  const auto finals = s->final_values();
  for (size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(finals[i], refs[i][0]) << i;
}

TEST(FinalValues, TableOfCases) {
  const std::vector<B256> e = {B256::t(), B256::one() + B256::t(), {{3, 0}, {0, 0}}, {{0, 5}, {7, 0}}};
  std::vector<B256> d(8);
  for (uint64_t i = 0; i < 8; ++i) d[i] = {{i + 1, 0}, {0, 2 * i}};
  const uint8_t bits_cells[8] = {0x01, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01};  // coordinate 0: 1,0,0,1
  const ColumnSlice bits{ColumnType::B8, bits_cells, 8};
  const uint8_t one_row[1] = {0x02};
  const uint8_t one[1] = {1};
  const B256 s = B256::t() + B256::one();
  const B256 p0 = {{11, 0}, {0, 1}}, p1 = {{0, 13}, {17, 0}};
  std::vector<ColumnSource> sources = {
      ColumnSource::ExtSliceFolded{1, 2, 1, 7, d.data(), 8},           // 0
      ColumnSource::PackedBitFolded{0, 0, 2, 1, 7, bits},              // 1
      ColumnSource::Eq{s, {}},                                          // 2
      ColumnSource::Eq{s, {p0, p1}},                                    // 3
      ColumnSource::LastRowAffine{4, p0},                               // 4
      ColumnSource::Column{{ColumnType::B8, one_row, 1}},               // 5
      ColumnSource::ColumnNext{{ColumnType::B8, one_row, 1}},           // 6
      ColumnSource::Column{{ColumnType::B8, one, 1}},                   // 7
      ColumnSource::BitSum{{{ColumnType::Bit, one, 1}, {ColumnType::Bit, one, 1}}},  // 8
      ColumnSource::Strided{1, 1, 1, {ColumnType::B8, one, 1}},         // 9
      ColumnSource::combination({0, 2}, {p0, p1}),                      // 10
      ColumnSource::combination({}, {}),                                // 11
  };
  const auto v = final_values_of(sources, e);
  EXPECT_EQ(v[0], e[0] * d[1] + e[1] * d[2] + e[2] * d[3] + e[3] * d[4]);
  EXPECT_EQ(v[1], e[0] + e[3]);
  EXPECT_EQ(v[2], s);
  EXPECT_EQ(v[3], s * (B256::one() + p0) * (B256::one() + p1));
  EXPECT_EQ(v[4], p0);
  EXPECT_EQ(v[5], B256::from_b128(B8_EMBEDDING[1]));
  EXPECT_EQ(v[6], v[5]);
  EXPECT_EQ(v[7], B256::one());
  EXPECT_EQ(v[8], B256::zero());
  EXPECT_EQ(v[9], B256::zero());
  EXPECT_EQ(v[10], p0 * v[0] + p1 * v[2]);
  EXPECT_EQ(v[11], B256::zero());
  EXPECT_TRUE(final_values_of({}, {}).empty());
  // A combination may only read members before it.
  const std::vector<ColumnSource> forward = {ColumnSource::combination({1}, {B256::one()}),
                                             ColumnSource::Eq{s, {}}};
  EXPECT_THROW(final_values_of(forward, {}), InternalFault);
}

// The tabled group kernel equals the direct one for every width, member
// count and eq-table size (8 .. 512 tabled, larger direct), next-row wrap
// included, at every kernel level.
class PackedBitKernel : public testing::KernelLevelTest {};

TEST_P(PackedBitKernel, TabledEqualsDirect) {
  SourceArena arena(9);
  const ColumnType widths[] = {ColumnType::B8, ColumnType::B16, ColumnType::B32, ColumnType::B64};
  for (unsigned code = 0; code < 4; ++code) {
    const unsigned bits = 8u << code;
    for (unsigned members : {1u, 5u, 9u, bits}) {
      for (uint64_t table : {8, 16, 64, 1024}) {
        const uint64_t out_rows = 11;  // more than one batch of rows
        const ColumnSlice col = arena.column(widths[code], out_rows * table);
        std::vector<uint8_t> chosen;
        for (unsigned b = 0; b < bits && chosen.size() < members; ++b)
          if (arena.below(2) || bits - b <= members - chosen.size()) chosen.push_back(static_cast<uint8_t>(b));
        const std::vector<B256> ext = arena.elements(table);
        const PackedBitJob job{code, col, 1, col.len - 1};
        std::vector<std::vector<B256>> a(chosen.size(), std::vector<B256>(out_rows)), b = a;
        std::vector<std::span<B256>> av(a.begin(), a.end()), bv(b.begin(), b.end());
        materialise_packed_bits(job, chosen, ext, av, false);
        detail::materialise_packed_bits_direct(job, chosen, ext, bv);
        ASSERT_EQ(a, b) << bits << " " << members << " " << table;
        // Member m's row J against the coordinates read one at a time.
        for (size_t m = 0; m < chosen.size(); ++m) {
          B256 expect = B256::zero();
          const uint64_t J = out_rows - 1;
          for (uint64_t t = 0; t < table; ++t) {
            uint64_t cell = 0;
            std::memcpy(&cell, static_cast<const uint8_t*>(col.data) + ((1 + J * table + t) & (col.len - 1)) * (bits / 8),
                        bits / 8);
            if (test::reference_coordinate(bits, cell, chosen[m])) expect += ext[t];
          }
          ASSERT_EQ(a[m][J], expect);
        }
      }
    }
  }
}

INSTANTIATE_KERNEL_LEVELS(PackedBitKernel);

}  // namespace
}  // namespace morvat
