#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "commit/unit_codeword.h"
#include "commit/unit_coset.h"
#include "field/additive_ntt.h"
#include "field/cantor_basis.h"
#include "field/subfield_embedding.h"
#include "tests/support/kernel_reference.h"
#include "tests/support/test_pools.h"

namespace morvat {
namespace {

// A unit of 2^lr rows and 2^lc column slots: random trace cells of the
// field's width in column 0, a mask column, and zero slots after.
struct TestUnit {
  std::vector<uint8_t> cells;
  MaskStream stream;
};

TestUnit make_unit(uint8_t field, uint64_t lr, uint64_t lc, uint64_t seed) {
  std::mt19937_64 g(seed);
  const uint8_t type = field == kFieldB32 ? 3 : field == kFieldB64 ? 4 : 5;
  const size_t width = field == kFieldB32 ? 4 : field == kFieldB64 ? 8 : 16;
  std::vector<uint8_t> cells((size_t{1} << lr) * width);
  for (auto& b : cells) b = static_cast<uint8_t>(g());
  std::vector<StreamColumn> cols;
  cols.push_back(StreamColumn::column({type, cells.data(), uint64_t{1} << lr}));
  if (lc > 0) cols.push_back(StreamColumn::mask(seed));
  std::array<uint8_t, 32> key{};
  key[0] = static_cast<uint8_t>(seed);
  Result<MaskStream> s = MaskStream::create(field, lr, lc, key, std::move(cols));
  if (!s) ADD_FAILURE() << s.error().message();
  return {std::move(cells), std::move(s).value()};
}

// Codeword cell i of a buffer, embedded into B128.
B128 lifted(const UnitBuffer& b, size_t i) {
  switch (b.type()) {
    case ColumnType::B32:
      return embed_b32_cell(b.cells<B32>()[i].v);
    case ColumnType::B64:
      return embed_b64_cell(b.cells<B64>()[i].v);
    default:
      return b.cells<B128>()[i];
  }
}

// The reference: the unit's cells, embedded into B256, through the additive
// NTT over B256 at the coset's shift. The lane fields' Cantor bases embed as
// the start of the B256 one, so the two transforms agree.
std::vector<B128> reference_coset(const MaskStream& s, uint64_t a, uint64_t coset) {
  const uint64_t n = s.num_cells();
  std::vector<B256> v(n);
  for (uint64_t c = 0; c < (uint64_t{1} << s.log_columns()); ++c) {
    std::vector<B128> col(uint64_t{1} << s.log_rows());
    EXPECT_TRUE(s.read_unit_rows_b128(c, 0, col).ok());
    for (size_t r = 0; r < col.size(); ++r) v[(c << s.log_rows()) + r] = B256::from_b128(col[r]);
  }
  const uint64_t m = s.num_vars();
  std::vector<B128> out(n);
  if (m == 0) {
    out[0] = v[0].c0;
    return out;
  }
  auto basis = cantor_basis_b256(m + a);
  EXPECT_TRUE(basis.ok());
  B256 shift{};
  for (uint64_t j = 0; j < a; ++j)
    if ((coset >> j) & 1) shift += basis.value()[m + j];
  auto ntt = AdditiveNtt::create(static_cast<uint32_t>(m));
  EXPECT_TRUE(ntt.ok());
  EXPECT_TRUE(ntt->forward(v, shift).ok());
  for (uint64_t i = 0; i < n; ++i) {
    EXPECT_TRUE(v[i].c1.lo == 0 && v[i].c1.hi == 0);  // a lane field's values stay in B128
    out[i] = v[i].c0;
  }
  return out;
}

UnitBuffer encode(const MaskStream& s, uint64_t a, uint64_t coset) {
  UnitBuffer b = zeroed_unit_buffer(s);
  Status st = encode_unit_coset(s, a, coset, b);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
  return b;
}

TEST(UnitCoset, MatchesTheB256Transform) {
  struct Case {
    uint8_t field;
    uint64_t lr, lc, a;
  };
  for (const Case& c : {Case{kFieldB32, 1, 0, 1}, Case{kFieldB32, 3, 1, 2}, Case{kFieldB64, 5, 2, 1},
                        Case{kFieldB128, 4, 1, 2}, Case{kFieldB32, 10, 1, 1}, Case{kFieldB64, 9, 2, 1},
                        // one MiB of cells and more: the parallel schedule
                        Case{kFieldB128, 15, 1, 1}, Case{kFieldB32, 17, 1, 1}}) {
    SCOPED_TRACE(::testing::Message() << "field " << int(c.field) << " S " << c.lr + c.lc << " a " << c.a);
    const TestUnit u = make_unit(c.field, c.lr, c.lc, 11 + c.lr);
    for (uint64_t coset = 0; coset < (uint64_t{1} << c.a); ++coset) {
      const UnitBuffer b = encode(u.stream, c.a, coset);
      const std::vector<B128> want = reference_coset(u.stream, c.a, coset);
      for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(lifted(b, i), want[i]) << "coset " << coset << " cell " << i;
    }
  }
}

TEST(UnitCoset, SmallCasesAndRefusals) {
  // S = 1: the coset is (c0 + sigma c1, c0 + sigma c1 + c1); coset 0 has sigma 0.
  const TestUnit u = make_unit(kFieldB128, 1, 0, 3);
  const B128 c0 = reinterpret_cast<const B128*>(u.cells.data())[0];
  const B128 c1 = reinterpret_cast<const B128*>(u.cells.data())[1];
  const UnitBuffer zero_coset = encode(u.stream, 1, 0);
  EXPECT_EQ(zero_coset.cells<B128>()[0], c0);
  EXPECT_EQ(zero_coset.cells<B128>()[1], c0 + c1);
  auto beta = cantor_basis_b128(2);
  ASSERT_TRUE(beta.ok());
  const B128 sigma = beta.value()[1];
  const UnitBuffer one_coset = encode(u.stream, 1, 1);
  EXPECT_EQ(one_coset.cells<B128>()[0], c0 + sigma * c1);
  EXPECT_EQ(one_coset.cells<B128>()[1], c0 + sigma * c1 + c1);
  // All-zero columns encode to zeros.
  const std::array<uint8_t, 32> key{};
  Result<MaskStream> zeros = MaskStream::create(kFieldB32, 6, 1, key, {StreamColumn::zero()});
  ASSERT_TRUE(zeros);
  const UnitBuffer z = encode(*zeros, 2, 3);
  for (B32 v : z.cells<B32>()) ASSERT_EQ(v.v, 0u);
  // A one-cell unit is its cell on every coset.
  const TestUnit one = make_unit(kFieldB64, 0, 0, 4);
  for (uint64_t coset = 0; coset < 4; ++coset) {
    const UnitBuffer b = encode(one.stream, 2, coset);
    uint64_t cell;
    std::memcpy(&cell, one.cells.data(), 8);
    EXPECT_EQ(b.cells<B64>()[0].v, cell);
  }
  // Coset 2^a does not exist; 2^a - 1 is the last one.
  const TestUnit t = make_unit(kFieldB32, 4, 0, 5);
  UnitBuffer buf = zeroed_unit_buffer(t.stream);
  EXPECT_TRUE(encode_unit_coset(t.stream, 2, 3, buf).ok());
  Status past = encode_unit_coset(t.stream, 2, 4, buf);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message(), "Invariant violation: fo16");
  // A buffer of another field.
  UnitBuffer wrong = UnitBuffer::zeroed(ColumnType::B64, 16);
  Status ms02 = encode_unit_coset(t.stream, 1, 0, wrong);
  ASSERT_FALSE(ms02.ok());
  EXPECT_EQ(ms02.error().message(), "Invariant violation: ms02");
}

// Scratch holding other bytes, as the allocator may hand it over: the
// evaluation must write every value before it reads it.
void poison(CodewordScratch& s) {
  auto fill = [](auto& a) {
    if (!a.empty()) std::memset(static_cast<void*>(a.data()), 0xa5, a.size() * sizeof(a[0]));
  };
  fill(s.layer_b32), fill(s.spill_b32), fill(s.layer_b64), fill(s.spill_b64), fill(s.layer_b128), fill(s.spill_b128);
}

// Positions regenerated through the top layer and the pruned pass equal the
// whole cosets' cells, sequential and parallel, for every field, from scratch
// that holds other bytes.
TEST(UnitCodeword, AgreesWithTheCosets) {
  struct Case {
    uint8_t field;
    uint64_t lr, lc, a;
  };
  std::mt19937_64 g(7);
  // With parts of 4 MiB asked for, the last three are regenerated by
  // quarters, quarters and eighths of a coset, each from the stream again.
  for (const Case& c : {Case{kFieldB32, 4, 1, 1}, Case{kFieldB64, 6, 2, 2}, Case{kFieldB128, 5, 0, 1},
                        Case{kFieldB32, 1, 0, 1}, Case{kFieldB128, 16, 1, 1}, Case{kFieldB32, 20, 2, 1},
                        Case{kFieldB64, 12, 9, 1}, Case{kFieldB128, 10, 11, 1}}) {
    SCOPED_TRACE(::testing::Message() << "field " << int(c.field) << " S " << c.lr + c.lc);
    const TestUnit u = make_unit(c.field, c.lr, c.lc, 21 + c.lr);
    const uint64_t s = u.stream.num_vars();
    std::vector<UnitBuffer> cosets;
    for (uint64_t coset = 0; coset < (uint64_t{1} << c.a); ++coset) cosets.push_back(encode(u.stream, c.a, coset));
    const uint64_t len = uint64_t{1} << (s + c.a);
    std::vector<uint64_t> pos;
    for (int i = 0; i < 40; ++i) pos.push_back(g() % len);
    // The last position of one coset and the first of the next; the last
    // and first of two eighths, and a dense run, as the openings ask.
    pos.push_back((uint64_t{1} << s) - 1);
    pos.push_back(uint64_t{1} << s);
    if (s >= 3) {
      pos.push_back((uint64_t{5} << (s - 3)) - 1);
      pos.push_back(uint64_t{5} << (s - 3));
    }
    for (uint64_t i = 0; i < 4096 && s >= 16; ++i) pos.push_back((uint64_t{3} << (s - 2)) + 96 + i);
    std::sort(pos.begin(), pos.end());
    for (uint64_t part_bytes : {UINT64_MAX, kCodewordPartBytes}) {
      for (size_t threads : {size_t{1}, size_t{4}}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads << " part bytes " << part_bytes);
        CodewordScratch scratch;
        scratch.reserve_for(u.stream.field(), s, part_bytes);
        poison(scratch);
        Result<UnitBuffer> got =
            test::on_threads(threads, [&] { return unit_codeword_at(scratch, u.stream, s + c.a, pos); });
        ASSERT_TRUE(got) << got.error().message();
        for (size_t i = 0; i < pos.size(); ++i)
          ASSERT_EQ(lifted(*got, i), lifted(cosets[pos[i] >> s], pos[i] & ((uint64_t{1} << s) - 1))) << pos[i];
      }
    }
  }
}

// The scratch a unit takes: a half and its spill, or with 4 MiB parts asked
// for, parts of 4 MiB where the unit's first group has the layers.
TEST(UnitCodeword, ScratchBytes) {
  EXPECT_EQ(codeword_scratch_bytes(kFieldB32, 22), uint64_t{16} << 20);
  EXPECT_EQ(codeword_scratch_bytes(kFieldB32, 22, kCodewordPartBytes), uint64_t{8} << 20);
  EXPECT_EQ(codeword_scratch_bytes(kFieldB32, 21, kCodewordPartBytes), uint64_t{8} << 20);
  EXPECT_EQ(codeword_scratch_bytes(kFieldB128, 21, kCodewordPartBytes), uint64_t{8} << 20);
  EXPECT_EQ(codeword_scratch_bytes(kFieldB64, 10, kCodewordPartBytes), uint64_t{2 * 8} << 9);
  EXPECT_EQ(codeword_scratch_bytes(kFieldB64, 0, kCodewordPartBytes), 0u);
}

TEST(UnitCodeword, EdgeCases) {
  // One cell: copies of it, whatever the order.
  const TestUnit one = make_unit(kFieldB32, 0, 0, 8);
  CodewordScratch scratch;
  const std::vector<uint64_t> unsorted = {3, 1, 2, 0};
  Result<UnitBuffer> copies = unit_codeword_at(scratch, one.stream, 2, unsorted);
  ASSERT_TRUE(copies);
  uint32_t cell;
  std::memcpy(&cell, one.cells.data(), 4);
  for (B32 v : copies->cells<B32>()) EXPECT_EQ(v.v, cell);
  // S = 1: c0 + t_h c1 with h the position.
  const TestUnit two = make_unit(kFieldB128, 1, 0, 9);
  scratch.reserve_for(kFieldB128, 1);
  const std::vector<uint64_t> all = {0, 1, 2, 3};
  Result<UnitBuffer> vals = unit_codeword_at(scratch, two.stream, 2, all);
  ASSERT_TRUE(vals);
  auto beta = cantor_basis_b128(2);
  const B128* c = reinterpret_cast<const B128*>(two.cells.data());
  for (uint64_t h = 0; h < 4; ++h) {
    B128 t{};
    for (int k = 0; k < 2; ++k)
      if ((h >> k) & 1) t += beta.value()[k];
    EXPECT_EQ(vals->cells<B128>()[h], c[0] + t * c[1]) << h;
  }
  // Scratch one cell short: refused even for no positions.
  const TestUnit u = make_unit(kFieldB64, 4, 1, 10);
  CodewordScratch small;
  small.layer_b64 = LargeArray<B64>(15);
  small.spill_b64 = LargeArray<B64>(15);
  Result<UnitBuffer> fo12 = unit_codeword_at(small, u.stream, 6, {});
  ASSERT_FALSE(fo12);
  EXPECT_EQ(fo12.error().message(), "Invariant violation: fo12");
  CodewordScratch ok;
  ok.reserve_for(kFieldB64, 5);
  // Going down inside one half-coset; past the codeword; a half-coset past the basis.
  const std::vector<uint64_t> down = {6, 5};
  EXPECT_EQ(unit_codeword_at(ok, u.stream, 6, down).error().message(), "Invariant violation: fo14");
  const std::vector<uint64_t> past = {64 + 3};
  EXPECT_EQ(unit_codeword_at(ok, u.stream, 6, past).error().message(), "Invariant violation: fo14");
  const std::vector<uint64_t> beyond = {uint64_t{1} << 10};
  EXPECT_EQ(unit_codeword_at(ok, u.stream, 6, beyond).error().message(), "Invariant violation: fo13");
}

// A unit's codeword folded block by block against the B256 encoding of the
// message folded from its cells: m[x] = sum over k of coeffs[k] cell(x 2^J +
// k), at the layer's cosets (2^(S-J) values each, shifted by the basis
// elements past them).
TEST(UnitCodewordFold, AgreesWithTheFoldedMessagesCode) {
  struct Case {
    uint8_t field;
    uint64_t lr, lc, a, j;
  };
  std::mt19937_64 g(5);
  for (const Case& c : {Case{kFieldB32, 4, 1, 1, 2}, Case{kFieldB32, 6, 2, 2, 4}, Case{kFieldB64, 5, 1, 2, 1},
                        Case{kFieldB128, 4, 1, 1, 3}, Case{kFieldB32, 3, 0, 2, 0}, Case{kFieldB32, 17, 1, 1, 2}}) {
    SCOPED_TRACE(::testing::Message() << "field " << int(c.field) << " S " << c.lr + c.lc << " J " << c.j);
    const TestUnit u = make_unit(c.field, c.lr, c.lc, 21 + c.lr);
    const uint64_t s = c.lr + c.lc, t = s - c.j;
    std::vector<B256> coeffs(size_t{1} << c.j);
    for (B256& v : coeffs) v = test::random_b256(g);
    Result<UnitCodewordFold> fold = UnitCodewordFold::create(c.field, s + c.a, coeffs);
    ASSERT_TRUE(fold) << fold.error().message();
    EXPECT_EQ(fold->block_log(), c.j);
    std::vector<B256> message(uint64_t{1} << t);
    for (uint64_t col = 0; col < (uint64_t{1} << c.lc); ++col) {
      std::vector<B128> cells(uint64_t{1} << c.lr);
      ASSERT_TRUE(u.stream.read_unit_rows_b128(col, 0, cells).ok());
      for (size_t r = 0; r < cells.size(); ++r) {
        const uint64_t i = (col << c.lr) + r;
        const B256& w = coeffs[i & ((uint64_t{1} << c.j) - 1)];
        message[i >> c.j] += B256{w.c0 * cells[r], w.c1 * cells[r]};
      }
    }
    auto basis = cantor_basis_b256(t + c.a);
    auto ntt = AdditiveNtt::create(static_cast<uint32_t>(t));
    ASSERT_TRUE(basis.ok() && ntt.ok());
    for (uint64_t coset = 0; coset < (uint64_t{1} << c.a); ++coset) {
      std::vector<B256> want = message;
      B256 shift{};
      for (uint64_t k = 0; k < c.a; ++k)
        if ((coset >> k) & 1) shift += basis.value()[t + k];
      ASSERT_TRUE(ntt->forward(want, shift).ok());
      const UnitBuffer b = encode(u.stream, c.a, coset);
      // Whole, and from an offset inside the coset.
      std::vector<B256> got(want.size());
      fold->add(b, 0, b.size(), coset << s, got.data());
      EXPECT_EQ(got, want) << "coset " << coset;
      const uint64_t half = b.size() / 2;
      std::vector<B256> upper(want.size() / 2);
      fold->add(b, half, half, (coset << s) + half, upper.data());
      EXPECT_TRUE(std::equal(upper.begin(), upper.end(), want.begin() + want.size() / 2)) << "coset " << coset;
      // From an encoding short of its lowest J layers.
      UnitBuffer part = zeroed_unit_buffer(u.stream);
      Result<UnitCosetEncoding> e = UnitCosetEncoding::begin(u.stream, c.a, coset, part, c.j);
      ASSERT_TRUE(e) << e.error().message();
      if (e->pending()) e->finish(0, part.size());
      std::vector<B256> unfinished(want.size());
      fold->add_unfinished(part, 0, part.size(), unfinished.data());
      EXPECT_EQ(unfinished, want) << "coset " << coset;
    }
  }
  EXPECT_FALSE(UnitCodewordFold::create(kFieldB32, 10, std::vector<B256>(3)).ok());
  EXPECT_FALSE(UnitCodewordFold::create(kFieldB32, 10, std::vector<B256>(32)).ok());
  EXPECT_FALSE(UnitCodewordFold::create(kFieldB32, 1, std::vector<B256>(4)).ok());
}

}  // namespace
}  // namespace morvat
