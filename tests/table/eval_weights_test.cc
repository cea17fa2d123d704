// The batch's vector kernels against their definitions: the weight maps of
// the narrow types, the next-row combination at every chunking, the scaled
// row weights, the unit row sums in both parallel forms, the in-place fold
// and the round's pair sums.

#include "table/eval_weights.h"

#include <gtest/gtest.h>

#include <vector>

#include "field/tower_basis.h"
#include "table/eval_sumcheck.h"
#include "table/lane_switch.h"
#include "tests/field/kernel_levels.h"
#include "tests/support/random_sources.h"
#include "tests/support/reference_sources.h"
#include "tests/support/test_pools.h"

namespace morvat {
namespace {

bool tower_bit(const B256& tower, unsigned b) {
  const B128& h = b < 128 ? tower.c0 : tower.c1;
  const unsigned i = b % 128;
  return ((i < 64 ? h.lo >> i : h.hi >> (i - 64)) & 1) != 0;
}

// L(x) from its definition: TOWER_TO_POLY of the sum of the tower-form
// entries b of the type's bit weights over the set tower bits b of x.
B256 map_by_definition(ColumnType t, std::span<const B256> mixing, const B256& x) {
  const std::vector<B256> bwt = bit_weight_table(t, mixing);
  const B256 tower = poly_to_tower(x);
  B256 sum;
  for (unsigned b = 0; b < 256; ++b)
    if (tower_bit(tower, b)) sum += bwt[b];
  return tower_to_poly(sum);
}

TEST(EvalWeights, BitWeightTablesAndWeightMaps) {
  test::SourceArena arena(1);
  const std::vector<B256> mixing = arena.elements(8);
  const ColumnType types[] = {ColumnType::Bit, ColumnType::B8, ColumnType::B16, ColumnType::B32, ColumnType::B64};
  for (ColumnType t : types) {
    const Result<TypeWeightMap> map = TypeWeightMap::build(t, mixing);
    ASSERT_TRUE(map.ok());
    for (int i = 0; i < 20; ++i) {
      const B256 x = arena.element();
      EXPECT_EQ(map->apply(x), map_by_definition(t, mixing, x)) << column_type_name(t);
    }
    // The row form at every kernel level, an odd count and in place.
    const std::vector<B256> start = arena.elements(21);
    std::vector<B256> want(start.size());
    for (size_t i = 0; i < start.size(); ++i) want[i] = map->apply(start[i]);
    testing::for_each_kernel_level([&] {
      std::vector<B256> rows = start, got(rows.size());
      map->apply_rows(rows.data(), got.data(), rows.size());
      EXPECT_EQ(got, want) << column_type_name(t) << " at " << kernel_level_name(kernel_level());
      map->apply_rows(rows.data(), rows.data(), rows.size());
      EXPECT_EQ(rows, want) << column_type_name(t) << " at " << kernel_level_name(kernel_level());
    });
  }
  // Entry i of a B64 table: eq of two challenges at i >> 6 times e_(i mod 64),
  // the tower product taken in polynomial form.
  const std::vector<B256> b64 = bit_weight_table(ColumnType::B64, mixing);
  for (unsigned i : {0u, 5u, 64u, 130u, 255u}) {
    B256 eq = B256::one();
    for (unsigned c = 0; c < 2; ++c) {
      const B256 r = tower_to_poly(mixing[c]);
      eq *= ((i >> 6) >> c) & 1 ? r : r + B256::one();
    }
    EXPECT_EQ(tower_to_poly(b64[i]), eq * B256::from_b128(TOWER_TO_POLY[i % 64])) << i;
  }
  const std::vector<B256> bit = bit_weight_table(ColumnType::Bit, mixing);
  const std::vector<B256> poly_mix = [&] {
    std::vector<B256> m;
    for (const B256& r : mixing) m.push_back(tower_to_poly(r));
    return m;
  }();
  const std::vector<B256> eq = test::reference_eq_table(poly_mix);
  for (unsigned i = 0; i < 256; i += 37) EXPECT_EQ(tower_to_poly(bit[i]), eq[i]);
  // 16,383 and 16,384 weights: the sequential and the parallel map agree.
  const Result<TypeWeightMap> map = TypeWeightMap::build(ColumnType::B16, mixing);
  const std::vector<B256> w = arena.elements(16384);
  const std::vector<B256> all = test::on_threads(8, [&] { return map->apply_all(w); });
  const std::vector<B256> fewer = map->apply_all(std::span<const B256>(w).first(16383));
  for (size_t i = 0; i < 16383; ++i) ASSERT_EQ(all[i], fewer[i]);
  EXPECT_EQ(all[16383], map->apply(w[16383]));
}

TEST(EvalWeights, NextRowCombination) {
  test::SourceArena arena(2);
  const B256 b = arena.element();
  for (size_t n : {size_t{1}, size_t{2}, size_t{7}, size_t{131071}, size_t{131072}, size_t{140000}}) {
    std::vector<B256> v = arena.elements(n);
    std::vector<B256> want(n);
    for (size_t x = 0; x < n; ++x) want[x] = v[x] + b * v[(x + n - 1) % n];
    test::on_threads(4, [&] { combine_next_row_weights(v, b); });
    EXPECT_EQ(v, want) << n;
  }
  std::vector<B256> empty;
  combine_next_row_weights(empty, b);
  EXPECT_TRUE(empty.empty());
}

TEST(EvalWeights, ScaledWeightsOrderAndTypeLists) {
  test::SourceArena arena(3);
  const std::vector<B256> outer = arena.elements(16), inner = arena.elements(4);
  const std::vector<B256> all = ScaledWeights::collect(outer, inner);
  ScaledWeights it(outer, inner);
  for (size_t x = 0; x < 16; ++x)
    for (size_t y = 0; y < 4; ++y) {
      EXPECT_EQ(all[x * 4 + y], inner[y] * outer[x]);
      EXPECT_EQ(it.next(), inner[y] * outer[x]);
    }
  EXPECT_FALSE(it.next().has_value());
  EXPECT_EQ(ScaledWeights::collect(outer, std::vector<B256>{B256::one()}), outer);

  const B256 b = arena.element();
  std::vector<B256> v = arena.elements(8), combined = v;
  combine_next_row_weights(combined, b);
  std::vector<KeyedWeights> list;
  const std::vector<EvalKey> keys = {{1, ColumnType::B8}, {0, ColumnType::B8}, {1, ColumnType::Bit}};
  push_type_weights(list, keys, ColumnType::B8, v, b);
  push_type_weights(list, keys, ColumnType::Bit, v, b);
  push_type_weights(list, keys, ColumnType::B64, v, b);  // no key of its type
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].key, (EvalKey{1, ColumnType::B8}));
  EXPECT_EQ(list[0].weights, combined);
  EXPECT_EQ(list[1].key, (EvalKey{0, ColumnType::B8}));
  EXPECT_EQ(list[1].weights, v);
  EXPECT_EQ(list[2].key, (EvalKey{1, ColumnType::Bit}));
  EXPECT_EQ(list[2].weights, combined);
}

// Both forms of the unit row sums (rows in parallel on one thread's pool,
// entries in pieces of 64 on a wide one) against direct sums; slots of
// weight 0 and past the stream add nothing.
TEST(EvalWeights, UnitRowSums) {
  test::SourceArena arena(4);
  for (uint64_t log_rows : {3u, 12u}) {
    const uint64_t rows = uint64_t{1} << log_rows, slots = 80;
    std::vector<std::vector<B128>> data(slots, std::vector<B128>(rows));
    std::vector<StreamColumn> columns;
    for (auto& d : data) {
      for (auto& c : d) c = {arena.word(), arena.word()};
      columns.push_back(StreamColumn::slice(d));
    }
    columns[5] = StreamColumn::zero();
    uint8_t seed[32] = {};
    Result<MaskStream> stream = MaskStream::create(kFieldB128, log_rows, 7, std::span<const uint8_t, 32>(seed, 32),
                                                   std::move(columns));
    ASSERT_TRUE(stream.ok());
    std::vector<SlotEntry> entries;
    for (uint64_t s = 0; s < slots; s += 1 + (s % 3)) {
      if (s == 5) continue;
      const B256 w = arena.element();
      entries.push_back({s, w.c0, w.c1});
    }
    std::vector<B256> want = arena.elements(rows);
    const std::vector<B256> start = want;
    for (const SlotEntry& e : entries)
      for (uint64_t x = 0; x < rows; ++x) want[x] += B256{data[e.slot][x] * e.lo, data[e.slot][x] * e.hi};
    for (size_t threads : {size_t{1}, size_t{8}}) {
      std::vector<B256> got = start;
      Status s = test::on_threads(threads, [&] { return add_unit_row_sums(*stream, entries, got); });
      ASSERT_TRUE(s.ok());
      EXPECT_EQ(got, want) << log_rows << " rows, " << threads << " threads";
    }
    std::vector<B256> untouched = start;
    ASSERT_TRUE(add_unit_row_sums(*stream, {}, untouched).ok());
    EXPECT_EQ(untouched, start);
  }
}

// A stream of B32 or B64 lanes holding trace columns of every width the
// lanes hold, a mask column and an empty slot.
Result<MaskStream> narrow_stream(test::SourceArena& arena, uint8_t field, uint64_t log_rows,
                                 std::vector<std::vector<uint8_t>>& bytes) {
  const uint64_t rows = uint64_t{1} << log_rows;
  const ColumnType types[] = {ColumnType::Bit, ColumnType::B8, ColumnType::B16, ColumnType::B32,
                              field == kFieldB64 ? ColumnType::B64 : ColumnType::B32};
  std::vector<StreamColumn> columns;
  for (ColumnType t : types) {
    auto& b = bytes.emplace_back(rows * cell_bytes(t));
    for (auto& v : b) v = static_cast<uint8_t>(arena.word());
    if (t == ColumnType::Bit)
      for (auto& v : b) v &= 1;
    columns.push_back(StreamColumn::column({column_type_code(t), b.data(), rows}));
  }
  columns.push_back(StreamColumn::mask(3));
  columns.push_back(StreamColumn::zero());
  uint8_t seed[32] = {7};
  return MaskStream::create(field, log_rows, 3, std::span<const uint8_t, 32>(seed, 32), std::move(columns));
}

// The table form of the row sums over B32 lanes and the sums in B64 over B64
// lanes (at every kernel level) equal the sums of products of the lifted
// cells, from any first row; so do the B64 sums over two streams at once.
TEST(EvalWeights, TabledUnitRowSums) {
  test::SourceArena arena(6);
  const uint64_t log_rows = 11;
  for (uint8_t field : {kFieldB32, kFieldB64}) {
    std::vector<std::vector<uint8_t>> bytes;
    Result<MaskStream> stream = narrow_stream(arena, field, log_rows, bytes);
    ASSERT_TRUE(stream.ok());
    std::vector<SlotEntry> entries;
    for (uint64_t s = 0; s < 8; ++s) {
      const B256 w = arena.element();
      entries.push_back({s, w.c0, w.c1});
    }
    // Weights with a zero half, and the weight 1.
    entries[1].hi = B128{};
    entries[2].lo = B128{};
    entries[3] = {3, B128::one(), B128{}};
    const SlotProductTables tables = slot_product_tables(*stream, entries);
    EXPECT_EQ(tables.lane_bytes, field == kFieldB32 ? 4u : 8u);
    EXPECT_EQ(tables.halves.size(), field == kFieldB64 ? entries.size() : 0u);
    for (uint64_t r0 : {uint64_t{0}, uint64_t{1024}, uint64_t{1043}}) {
      const size_t n = 1000;
      std::vector<B256> want = arena.elements(n);
      const std::vector<B256> start = want;
      ASSERT_TRUE(add_unit_rows_at(*stream, entries, r0, want).ok());
      testing::for_each_kernel_level([&] {
        std::vector<B256> got = start;
        ASSERT_TRUE(add_unit_rows_tabled(*stream, entries, tables, r0, got).ok());
        EXPECT_EQ(got, want) << int(field) << " from row " << r0 << " at " << kernel_level_name(kernel_level());
      });
    }
  }
  {
    std::vector<std::vector<uint8_t>> bytes;
    Result<MaskStream> s0 = narrow_stream(arena, kFieldB64, log_rows, bytes);
    Result<MaskStream> s1 = narrow_stream(arena, kFieldB64, log_rows, bytes);
    ASSERT_TRUE(s0.ok() && s1.ok());
    std::vector<SlotEntry> e0, e1;
    for (uint64_t s : {0u, 2u, 4u, 5u, 6u}) {
      const B256 w = arena.element();
      e0.push_back({s, w.c0, w.c1});
    }
    for (uint64_t s : {1u, 3u, 4u}) {
      const B256 w = arena.element();
      e1.push_back({s, w.c0, w.c1});
    }
    const SlotProductTables t0 = slot_product_tables(*s0, e0), t1 = slot_product_tables(*s1, e1);
    const UnitRows units[] = {{&*s0, e0, &t0}, {&*s1, e1, &t1}};
    EXPECT_TRUE(takes_b64_sums(units[0]) && takes_b64_sums(units[1]));
    const size_t n = 777;
    std::vector<B256> want = arena.elements(n);
    const std::vector<B256> start = want;
    ASSERT_TRUE(add_unit_rows_at(*s0, e0, 64, want).ok());
    ASSERT_TRUE(add_unit_rows_at(*s1, e1, 64, want).ok());
    testing::for_each_kernel_level([&] {
      std::vector<B256> got = start;
      ASSERT_TRUE(add_unit_rows_b64(units, 64, got).ok());
      EXPECT_EQ(got, want) << "two streams at " << kernel_level_name(kernel_level());
    });
  }
  // B128 lanes have no tables and take the products.
  std::vector<B128> values(64);
  for (auto& v : values) v = {arena.word(), arena.word()};
  uint8_t seed[32] = {};
  Result<MaskStream> wide =
      MaskStream::create(kFieldB128, 6, 0, std::span<const uint8_t, 32>(seed, 32), {StreamColumn::slice(values)});
  ASSERT_TRUE(wide.ok());
  const B256 w = arena.element();
  const std::vector<SlotEntry> one = {{0, w.c0, w.c1}};
  const SlotProductTables none = slot_product_tables(*wide, one);
  EXPECT_TRUE(none.tables.empty());
  std::vector<B256> want(64), got(64);
  ASSERT_TRUE(add_unit_rows_at(*wide, one, 0, want).ok());
  ASSERT_TRUE(add_unit_rows_tabled(*wide, one, none, 0, got).ok());
  EXPECT_EQ(got, want);
}

// A switch's row sums over B64 lanes, in B64 through the split high-row eq
// table (at every kernel level), equal their definition over the lifted
// cells, for every residue count and every kind of slot, with eq_hi given as
// one factor, as a chunk's low factor times a top one (the switch's), and as
// factors that split inside a chunk.
TEST(EvalWeights, SlotRowSumsOverB64Lanes) {
  test::SourceArena arena(9);
  const uint64_t log_rows = 11, rows = uint64_t{1} << log_rows;
  std::vector<std::vector<uint8_t>> bytes;
  Result<MaskStream> stream = narrow_stream(arena, kFieldB64, log_rows, bytes);
  ASSERT_TRUE(stream.ok());
  for (uint64_t h : {0u, 1u, 2u, 4u}) {
    for (uint64_t low_size : {rows >> h, uint64_t{1024} >> h, uint64_t{8}}) {
      SplitRowEq eq;
      eq.low = arena.elements(low_size);
      eq.top = low_size == (rows >> h) ? std::vector<B256>{B256::one()} : arena.elements((rows >> h) / low_size);
      std::vector<B256> eq_hi(rows >> h);
      for (uint64_t e = 0; e < eq_hi.size(); ++e) eq_hi[e] = eq.low[e % low_size] * eq.top[e / low_size];
      for (uint64_t slot = 0; slot < 8; ++slot) {
        std::vector<B256> want(uint64_t{1} << h);
        std::vector<B128> cells(rows);
        if (slot < 6) {
          ASSERT_TRUE(stream->read_unit_rows_b128(slot, 0, cells).ok());
          for (uint64_t x = 0; x < rows; ++x)
            want[x % want.size()] += B256{cells[x] * eq_hi[x >> h].c0, cells[x] * eq_hi[x >> h].c1};
        }
        testing::for_each_kernel_level([&] {
          eq.low_split = b64_split_weights(*stream, eq.low);
          EXPECT_EQ(eq.low_split.size(), kernel_level() == KernelLevel::Portable ? 0u : eq.low.size());
          for (size_t threads : {size_t{1}, size_t{8}}) {
            Result<WipingVector<B256>> got =
                test::on_threads(threads, [&] { return slot_row_sums(*stream, slot, eq, h); });
            ASSERT_TRUE(got.ok());
            EXPECT_EQ(std::vector<B256>(got->begin(), got->end()), want)
                << "h " << h << ", low " << low_size << ", slot " << slot << " at "
                << kernel_level_name(kernel_level()) << ", " << threads << " threads";
          }
        });
      }
    }
  }
}

// The switch's two factors multiply back to the eq table of all its
// challenges, for short and long challenge lists and every residue count.
TEST(EvalWeights, SplitRowEqIsTheEqTable) {
  test::SourceArena arena(10);
  for (size_t n : {size_t{0}, size_t{3}, size_t{6}, size_t{10}, size_t{13}}) {
    const std::vector<B256> challenges = arena.elements(n);
    // Entry e: the product over c of r_c where bit c of e is set, 1 + r_c
    // where it is not.
    std::vector<B256> full(size_t{1} << n, B256::one());
    for (size_t e = 0; e < full.size(); ++e)
      for (size_t c = 0; c < n; ++c) full[e] = full[e] * (((e >> c) & 1) ? challenges[c] : B256::one() + challenges[c]);
    for (uint64_t h : {0u, 2u, 4u}) {
      const SplitRowEq eq = split_row_eq(challenges, h);
      ASSERT_EQ(eq.low.size() * eq.top.size(), full.size());
      EXPECT_LE(eq.low.size(), size_t{1024} >> h);
      for (size_t e = 0; e < full.size(); ++e)
        ASSERT_EQ(eq.low[e % eq.low.size()] * eq.top[e / eq.low.size()], full[e]) << n << " " << h << " " << e;
    }
  }
}

TEST(EvalSumcheck, FoldAndPairSums) {
  test::SourceArena arena(5);
  const B256 r = arena.element();
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{4}, size_t{6}, size_t{4096}, size_t{1} << 15}) {
    std::vector<B256> v = arena.elements(n);
    const std::vector<B256> want = n < 2 ? v : test::reference_fold(v, r);
    test::on_threads(8, [&] { fold_table_in_place(v, r); });
    EXPECT_EQ(v, want) << n;
  }
  const B256 x2 = B256::from_b128(TOWER_TO_POLY[1]);  // the node whose tower form is 2
  for (size_t n : {size_t{2}, size_t{6}, size_t{5000}}) {
    const std::vector<B256> a = arena.elements(n), b = arena.elements(n + 3);
    B256 want[3];
    for (size_t i = 0; i < n / 2; ++i) {
      want[0] += a[2 * i] * b[2 * i];
      want[1] += a[2 * i + 1] * b[2 * i + 1];
      want[2] += (a[2 * i] + x2 * (a[2 * i] + a[2 * i + 1])) * (b[2 * i] + x2 * (b[2 * i] + b[2 * i + 1]));
    }
    B256 got[3];
    pair_product_sums(a, b, got);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(got[k], want[k]) << n << " " << k;
  }
}

}  // namespace
}  // namespace morvat
