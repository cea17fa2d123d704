#include "commit/unit_coset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "field/cantor_basis.h"
#include "field/lane_ntt.h"
#include "tests/support/test_pools.h"

namespace morvat {
namespace {

// A unit of 2^lr rows and 2^lc column slots: 64 columns of masks, trace
// cells and zeros in turn, the slots after them empty.
struct TestUnit {
  std::vector<std::vector<uint8_t>> cells;
  MaskStream stream;
};

TestUnit make_unit(uint8_t field, uint64_t lr, uint64_t lc, uint64_t seed) {
  std::mt19937_64 g(seed);
  const uint8_t type = field == kFieldB32 ? 3 : field == kFieldB64 ? 4 : 5;
  const size_t width = field == kFieldB32 ? 4 : field == kFieldB64 ? 8 : 16;
  std::vector<std::vector<uint8_t>> cells;  // moved into the unit: the blocks stay where they are
  std::vector<StreamColumn> cols;
  for (uint64_t j = 0; j < 64 && j < (uint64_t{1} << lc); ++j) {
    if (j % 3 == 0) {
      cols.push_back(StreamColumn::mask(seed + j));
    } else if (j % 3 == 1) {
      std::vector<uint8_t> c((size_t{1} << lr) * width);
      for (auto& b : c) b = static_cast<uint8_t>(g());
      cols.push_back(StreamColumn::column({type, c.data(), uint64_t{1} << lr}));
      cells.push_back(std::move(c));
    } else {
      cols.push_back(StreamColumn::zero());
    }
  }
  std::array<uint8_t, 32> key{};
  key[0] = static_cast<uint8_t>(seed);
  Result<MaskStream> s = MaskStream::create(field, lr, lc, key, std::move(cols));
  if (!s) ADD_FAILURE() << s.error().message();
  return {std::move(cells), std::move(s).value()};
}

template <class F>
Status fill(const MaskStream& s, std::vector<F>& v) {
  if constexpr (std::is_same_v<F, B32>)
    return s.fill_b32({reinterpret_cast<uint32_t*>(v.data()), v.size()});
  else if constexpr (std::is_same_v<F, B64>)
    return s.fill_b64({reinterpret_cast<uint64_t*>(v.data()), v.size()});
  else
    return s.fill_b128(v);
}

template <class F>
CantorBasis<F> basis_of(uint64_t dim) {
  if constexpr (std::is_same_v<F, B32>)
    return cantor_basis_b32(dim).value();
  else if constexpr (std::is_same_v<F, B64>)
    return cantor_basis_b64(dim).value();
  else
    return cantor_basis_b128(dim).value();
}

// The cells filled whole, then every layer one after another.
template <class F>
std::vector<F> sequential_coset(const MaskStream& s, uint64_t a, uint64_t coset) {
  const uint64_t m = s.num_vars();
  std::vector<F> v(s.num_cells());
  EXPECT_TRUE(fill(s, v).ok());
  const CantorBasis<F> basis = basis_of<F>(m + a);
  const std::vector<F> table = lane_twiddle_table(basis, m);
  const LaneOffsets<F> offsets = lane_layer_offsets(lane_basis_sum(basis, coset, m), m);
  ntt_layers_sequential(std::span<F>(v), LaneNttDomain<F>{table.data(), table.size(), basis},
                        std::span<const F>(offsets), m);
  return v;
}

template <class F>
bool same_cells(const UnitBuffer& b, const std::vector<F>& want) {
  return b.size() == want.size() && std::memcmp(b.bytes().data(), want.data(), b.bytes().size()) == 0;
}

// Units of one MiB and more, with columns shorter and longer than the runs
// the first pass gathers, begun into stale storage and finished in ranges
// from the last: every cell is the sequential transform's, on one thread
// and on many, and encode_unit_coset gives the same.
TEST(UnitCoset, TwoStepsEqualTheFillThenTheSequentialLayers) {
  struct Case {
    uint8_t field;
    uint64_t lr, lc;
  };
  // The last two have a second group of layers, left to finish().
  for (const Case& c : {Case{kFieldB32, 12, 6}, Case{kFieldB32, 2, 17}, Case{kFieldB64, 3, 15},
                        Case{kFieldB64, 11, 7}, Case{kFieldB128, 10, 6}, Case{kFieldB128, 1, 16},
                        Case{kFieldB32, 6, 16}, Case{kFieldB128, 12, 8}}) {
    SCOPED_TRACE(::testing::Message() << "field " << int(c.field) << " rows " << c.lr << " columns " << c.lc);
    const TestUnit u = make_unit(c.field, c.lr, c.lc, 40 + c.lr);
    const uint64_t a = 2, coset = 3;
    const ColumnType type = unit_cell_type(c.field);
    auto check = [&](const auto& want) {
      for (size_t threads : {size_t{1}, size_t{5}}) {
        UnitBuffer b = UnitBuffer::zeroed(type, u.stream.num_cells());
        std::memset(b.bytes().data(), 0x5c, b.bytes().size());
        test::on_threads(threads, [&] {
          Result<UnitCosetEncoding> e = UnitCosetEncoding::begin(u.stream, a, coset, b);
          ASSERT_TRUE(e) << e.error().message();
          ASSERT_TRUE(e->pending());
          const uint64_t s = u.stream.num_vars();
          const uint64_t chunk = c.field == kFieldB32 ? lane_chunk_log<B32>(s) : lane_chunk_log<B128>(s);
          if (s >= 20) {
            EXPECT_GT(e->range_log(), chunk);
          }
          const uint64_t piece = std::max<uint64_t>(uint64_t{1} << e->range_log(), b.size() / 8);
          for (uint64_t first = b.size(); first > 0; first -= piece) e->finish(first - piece, piece);
        });
        EXPECT_TRUE(same_cells(b, want)) << "threads " << threads;
        UnitBuffer whole = UnitBuffer::zeroed(type, u.stream.num_cells());
        ASSERT_TRUE(test::on_threads(threads, [&] { return encode_unit_coset(u.stream, a, coset, whole); }).ok());
        EXPECT_TRUE(same_cells(whole, want)) << "threads " << threads;
      }
    };
    if (c.field == kFieldB32)
      check(sequential_coset<B32>(u.stream, a, coset));
    else if (c.field == kFieldB64)
      check(sequential_coset<B64>(u.stream, a, coset));
    else
      check(sequential_coset<B128>(u.stream, a, coset));
  }
}

// The same units encoded by parts, every part count their first group
// allows, the parts started out of order into one stale buffer of a part:
// each part is its cells of the whole encoding, on one thread and on many.
TEST(UnitCoset, PartsEqualTheWholeEncoding) {
  struct Case {
    uint8_t field;
    uint64_t lr, lc;
  };
  for (const Case& c : {Case{kFieldB32, 12, 6}, Case{kFieldB32, 2, 17}, Case{kFieldB64, 11, 7},
                        Case{kFieldB128, 1, 16}, Case{kFieldB32, 6, 16}, Case{kFieldB64, 9, 11},
                        Case{kFieldB128, 12, 8}, Case{kFieldB32, 10, 14}}) {
    SCOPED_TRACE(::testing::Message() << "field " << int(c.field) << " rows " << c.lr << " columns " << c.lc);
    const TestUnit u = make_unit(c.field, c.lr, c.lc, 70 + c.lr);
    // The last (64 MiB) runs the groups under its first in each part before
    // the ranges: once, at the most parts.
    const bool big = u.stream.num_vars() >= 24;
    const uint64_t a = 2, coset = 1, s = u.stream.num_vars();
    const ColumnType type = unit_cell_type(c.field);
    UnitBuffer whole = UnitBuffer::zeroed(type, u.stream.num_cells());
    ASSERT_TRUE(encode_unit_coset(u.stream, a, coset, whole).ok());
    const uint64_t most = UnitCosetEncoding::max_parts_log(c.field, s);
    ASSERT_GE(most, 3u);
    for (uint64_t k = big ? most : 1; k <= most; ++k) {
      for (size_t threads : {size_t{1}, size_t{5}}) {
        if (big && threads == 1) continue;
        SCOPED_TRACE(::testing::Message() << "parts log " << k << " threads " << threads);
        const uint64_t part_len = whole.size() >> k;
        UnitBuffer b = UnitBuffer::zeroed(type, part_len);
        std::memset(b.bytes().data(), 0x5c, b.bytes().size());
        test::on_threads(threads, [&] {
          Result<UnitCosetEncoding> e = UnitCosetEncoding::begin(u.stream, a, coset, b, 0, k);
          ASSERT_TRUE(e) << e.error().message();
          ASSERT_TRUE(e->pending());
          ASSERT_EQ(e->parts_log(), k);
          for (uint64_t i = 0; i < (uint64_t{1} << k); ++i) {
            const uint64_t p = (i * 3 + 1) & ((uint64_t{1} << k) - 1);  // odd step: every part once
            e->start_part(p);
            ASSERT_EQ(e->part_first(), p * part_len);
            const uint64_t piece = std::max<uint64_t>(uint64_t{1} << e->range_log(), part_len / 4);
            for (uint64_t first = part_len; first > 0; first -= piece) e->finish(p * part_len + first - piece, piece);
            const size_t bytes = b.bytes().size();
            ASSERT_EQ(std::memcmp(b.bytes().data(), whole.bytes().data() + p * bytes, bytes), 0) << "part " << p;
          }
        });
      }
    }
  }
}

// The part counts chosen for cosets: none up to eight MiB, then parts of
// eight MiB while the first group has layers for them.
TEST(UnitCoset, PartsOfEightMiB) {
  EXPECT_EQ(unit_coset_parts_log(kFieldB32, 21), 0u);
  EXPECT_EQ(unit_coset_parts_log(kFieldB32, 22), 1u);
  EXPECT_EQ(unit_coset_parts_log(kFieldB32, 23), 2u);
  EXPECT_EQ(unit_coset_parts_log(kFieldB64, 22), 2u);
  EXPECT_EQ(unit_coset_parts_log(kFieldB128, 19), 0u);
  EXPECT_EQ(unit_coset_parts_log(kFieldB128, 21), 2u);
  EXPECT_EQ(unit_coset_parts_log(kFieldB32, 12), 0u);
  for (uint8_t f : {kFieldB32, kFieldB64, kFieldB128})
    for (uint64_t v = 0; v < 40; ++v) EXPECT_LE(unit_coset_parts_log(f, v), UnitCosetEncoding::max_parts_log(f, v));
}

// A fill's error (B128 values read into B64 lanes, in the third column)
// comes as the fill gives it, before a cell of the buffer is written.
TEST(UnitCoset, AFillErrorComesBeforeAnyWrite) {
  const std::vector<B128> values(uint64_t{1} << 12);
  std::vector<StreamColumn> cols = {StreamColumn::mask(1), StreamColumn::zero(), StreamColumn::slice(values)};
  const std::array<uint8_t, 32> key{};
  const MaskStream s = std::move(MaskStream::create(kFieldB64, 12, 5, key, std::move(cols))).value();
  std::vector<uint64_t> cells(s.num_cells());
  const Status from_fill = s.fill_b64(cells);
  ASSERT_FALSE(from_fill.ok());
  UnitBuffer b = UnitBuffer::zeroed(ColumnType::B64, s.num_cells());
  std::memset(b.bytes().data(), 0x33, b.bytes().size());
  Result<UnitCosetEncoding> e = test::on_threads(4, [&] { return UnitCosetEncoding::begin(s, 1, 1, b); });
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), from_fill.error().message());
  EXPECT_EQ(e.error().message(), "Invariant violation: ms03");
  EXPECT_TRUE(std::all_of(b.bytes().begin(), b.bytes().end(), [](uint8_t x) { return x == 0x33; }));
}

}  // namespace
}  // namespace morvat
