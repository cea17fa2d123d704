#pragma once

// Tables for the skipped-zerocheck tests: random ones over every lane column
// kind and source family, and ones whose constraints hold on every row; and
// the skip polynomial from first principles.

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "field/tower_basis.h"
#include "program/sumcheck_input.h"
#include "skip/skip_domain.h"
#include "skip_reference.h"
#include "tests/support/random_sources.h"
#include "tests/support/reference_sources.h"

namespace morvat::testing {

// A table's zerocheck input built source by source over buffers the arena
// owns (writable, for witnesses that satisfy their constraints).
class Table {
 public:
  Table(uint64_t num_vars, uint64_t seed) : arena(seed), rows(uint64_t{1} << num_vars) {
    input.num_vars = num_vars;
    input.eq_source = 0;
    input.sources.push_back(PolyVariant::eq(B256::one(), arena.elements(num_vars)));
  }

  uint64_t add(PolyVariant v) {
    input.sources.push_back(std::move(v));
    return input.sources.size() - 1;
  }
  ColumnSlice column(ColumnType t, uint64_t len = 0) { return arena.column(t, len == 0 ? rows : len); }
  uint64_t column_source(ColumnType t) {
    const ColumnSlice c = column(t);
    return add(PolyVariant::column(t, c.data, c.len));
  }
  // coefficient x factors x eq.
  void eq_term(const B256& coefficient, std::vector<uint64_t> factors) {
    factors.push_back(0);
    input.terms.push_back({coefficient, std::move(factors)});
  }
  void plain_term(const B256& coefficient, std::vector<uint64_t> factors) {
    input.terms.push_back({coefficient, std::move(factors)});
  }
  // Opens a constraint root: its terms follow until the next one.
  void root(const B256& scalar) {
    close_root();
    open_ = true;
    root_start_ = input.terms.size();
    root_scalar_ = scalar;
  }
  void close_root() {
    if (open_) input.root_groups.push_back({root_scalar_, root_start_, input.terms.size()});
    open_ = false;
  }
  // One of the 0/1 rows of an Eq row indicator.
  uint64_t row_indicator(uint64_t row) {
    std::vector<B256> point(input.num_vars);
    for (uint64_t j = 0; j < input.num_vars; ++j) point[j] = ((row >> j) & 1) ? B256::one() : B256::zero();
    return add(PolyVariant::eq(B256::one(), std::move(point)));
  }
  std::vector<B256> values(uint64_t source) const { return test::reference_rows(input.sources, source, rows); }

  test::SourceArena arena;
  uint64_t rows;
  SumcheckInput input;

 private:
  bool open_ = false;
  uint64_t root_start_ = 0;
  B256 root_scalar_;
};

// The skip polynomial from first principles: every source's block values
// extended by Lagrange interpolation to every domain point, the composition
// evaluated there, summed over the blocks. Coset 0 carries the terms without
// the eq source only.
inline std::vector<B256> brute_skip_poly(const SumcheckInput& input, const SkipPlan& plan) {
  const SkipDomain domain = SkipDomain::create(plan).value();
  const uint64_t b = domain.block_size();
  const uint64_t rows = uint64_t{1} << input.num_vars;
  const size_t points = domain.points.size();
  std::vector<std::vector<B256>> values;
  for (size_t i = 0; i < input.sources.size(); ++i) values.push_back(test::reference_rows(input.sources, i, rows));
  const LagrangeReference<B256> lagrange(std::vector<B256>(domain.points.begin(), domain.points.begin() + b));
  std::vector<B256> out(points);
  std::vector<std::vector<B256>> ext(input.sources.size(), std::vector<B256>(points));
  for (uint64_t block = 0; block < rows / b; ++block) {
    for (size_t f = 0; f < input.sources.size(); ++f) {
      const std::span<const B256> ys(values[f].data() + block * b, b);
      for (size_t p = 0; p < points; ++p) ext[f][p] = p < b ? ys[p] : lagrange.at(ys, domain.points[p]);
    }
    for (const CompositionTerm& term : input.terms) {
      const bool eq = input.eq_source &&
                      std::find(term.factors.begin(), term.factors.end(), *input.eq_source) != term.factors.end();
      for (size_t p = eq ? b : 0; p < points; ++p) {
        B256 v = term.coefficient;
        for (uint64_t f : term.factors) v *= ext[f][p];
        out[p] += v;
      }
    }
  }
  return out;
}

inline B256 small(uint8_t tower_byte) { return tower_to_poly(B256::from_b128(B128{tower_byte, 0})); }

// Every lane column kind and source family, random cells, terms of up to d
// factors with and without the eq source, and no constraint roots, so that
// every eq term is evaluated on every coset.
inline std::unique_ptr<Table> random_table(uint64_t n, uint64_t d, uint64_t seed) {
  auto owned = std::make_unique<Table>(n, seed);
  Table& t = *owned;
  std::vector<uint64_t> lane;
  for (ColumnType type : {ColumnType::Bit, ColumnType::B8, ColumnType::B16, ColumnType::B32, ColumnType::B64,
                          ColumnType::B128})
    lane.push_back(t.column_source(type));
  {
    const ColumnSlice c = t.column(ColumnType::B16);
    lane.push_back(t.add(PolyVariant::column_next(ColumnType::B16, c.data, c.len)));
  }
  {
    const ColumnSlice data = t.column(ColumnType::B8, 40);
    lane.push_back(t.add(PolyVariant::Gathered{data, t.arena.index(t.rows, 40), t.rows}));
  }
  {
    const ColumnSlice buffer = t.column(ColumnType::B32, 2 * t.rows + 3);
    lane.push_back(t.add(PolyVariant::Strided{3, 2, t.rows, buffer}));
  }
  {
    const ColumnSlice data = t.column(ColumnType::B64);
    lane.push_back(t.add(PolyVariant::Rotated{5, data}));
  }
  lane.push_back(t.add(PolyVariant::BitSum{{t.column(ColumnType::Bit), t.column(ColumnType::Bit)}}));
  {
    // Bits 0 .. 7 of one B8 column (a raw group on B16 lanes), three scattered
    // bits of a B32 column, and a next-row bit of a B64 column.
    const ColumnSlice c8 = t.column(ColumnType::B8);
    for (uint32_t bit = 0; bit < 8; ++bit) lane.push_back(t.add(PolyVariant::packed_bit(ColumnType::B8, bit, c8.data, c8.len)));
    const ColumnSlice c32 = t.column(ColumnType::B32);
    for (uint32_t bit : {3u, 9u, 17u}) lane.push_back(t.add(PolyVariant::packed_bit(ColumnType::B32, bit, c32.data, c32.len)));
    const ColumnSlice c64 = t.column(ColumnType::B64);
    lane.push_back(t.add(PolyVariant::packed_bit_next(ColumnType::B64, 5, c64.data, c64.len)));
  }
  // A combination of lane parts with small coefficients, and one whose
  // coefficient is too wide for any lane (the row kernel takes it).
  lane.push_back(t.add(PolyVariant::linear_combination({lane[1], lane[2]}, {small(3), small(0x41)})));
  const uint64_t wide_combination = t.add(PolyVariant::linear_combination({lane[3], lane[4]}, {t.arena.element(), small(1)}));
  const uint64_t ext = t.add(PolyVariant::ext_slice(t.arena.ext(t.rows), t.rows));
  const uint64_t last_row = t.add(PolyVariant::last_row_affine(n, B256::one()));
  const uint64_t last_row_general = t.add(PolyVariant::last_row_affine(n, t.arena.element()));
  const uint64_t in_block5 = t.row_indicator(5 * 16 + 3);
  const uint64_t in_block0 = t.row_indicator(7);

  std::mt19937_64 rng(seed);
  auto pick = [&](const std::vector<uint64_t>& from) { return from[rng() % from.size()]; };
  std::vector<uint64_t> all = lane;
  for (uint64_t s : {wide_combination, ext, last_row_general}) all.push_back(s);
  for (uint64_t deg = 0; deg + 1 <= d; ++deg) {
    for (int rep = 0; rep < 6; ++rep) {
      std::vector<uint64_t> factors;
      for (uint64_t f = 0; f < deg; ++f) factors.push_back(pick(rep < 4 ? lane : all));
      t.eq_term(rep % 3 == 0 ? B256::one() : t.arena.element(), factors);
    }
  }
  if (d >= 2) {
    // Selectors inside and outside the block, a degree-zero term, plain terms.
    t.eq_term(t.arena.element(), {in_block5, lane[2]});
    t.eq_term(t.arena.element(), {in_block0});
    t.eq_term(t.arena.element(), {last_row, lane[5]});
    t.eq_term(t.arena.element(), {});
    t.plain_term(t.arena.element(), {lane[4], lane[12]});
    t.plain_term(t.arena.element(), {ext});
  }
  if (d >= 3) {
    t.eq_term(t.arena.element(), {in_block5, in_block0, lane[1]});  // two blocks: never
    t.eq_term(t.arena.element(), {last_row, in_block5, lane[6]});
  }
  return owned;
}

template <class T>
T* cells(const ColumnSlice& c) {
  return static_cast<T*>(const_cast<void*>(c.data));
}

// Constraints that hold on every row, so that lower-degree constraints may be
// evaluated on their own cosets only and the rest filled in by interpolation
// across cosets; a degree-1 constraint vanishes everywhere and is dropped.
inline std::unique_ptr<Table> satisfying_table(uint64_t n, uint64_t seed) {
  auto owned = std::make_unique<Table>(n, seed);
  Table& t = *owned;
  const uint64_t rows = t.rows;
  const ColumnSlice a = t.column(ColumnType::B16), b = t.column(ColumnType::B16), c = t.column(ColumnType::B16);
  const ColumnSlice c2 = t.column(ColumnType::B16), y = t.column(ColumnType::B16);
  const uint64_t row_r = 5 * 16 + 3;
  const B256 k0 = small(5);
  cells<uint16_t>(a)[row_r] = tower_to_b16(5);
  for (uint64_t r = 0; r < rows; ++r) {
    const B16 av{cells<uint16_t>(a)[r]}, bv{cells<uint16_t>(b)[r]};
    cells<uint16_t>(c)[r] = (av * bv).v;
    if (r + 1 < rows) cells<uint16_t>(c2)[r] = (av * bv).v;
    // y = 3 a + 0x41 b in B16, the coefficients' B16 forms
    cells<uint16_t>(y)[r] = (B16{tower_to_b16(3)} * av + B16{tower_to_b16(0x41)} * bv).v;
  }
  const uint64_t sa = t.add(PolyVariant::column(ColumnType::B16, a.data, rows));
  const uint64_t sb = t.add(PolyVariant::column(ColumnType::B16, b.data, rows));
  const uint64_t sc = t.add(PolyVariant::column(ColumnType::B16, c.data, rows));
  const uint64_t sc2 = t.add(PolyVariant::column(ColumnType::B16, c2.data, rows));
  const uint64_t sy = t.add(PolyVariant::column(ColumnType::B16, y.data, rows));
  const uint64_t sx = t.column_source(ColumnType::Bit);
  const ColumnSlice p = t.column(ColumnType::B32), q = t.column(ColumnType::B32), s = t.column(ColumnType::B32);
  const ColumnSlice pqs = t.column(ColumnType::B32);
  for (uint64_t r = 0; r < rows; ++r)
    cells<uint32_t>(pqs)[r] = (B32{cells<uint32_t>(p)[r]} * B32{cells<uint32_t>(q)[r]} * B32{cells<uint32_t>(s)[r]}).v;
  const uint64_t sp = t.add(PolyVariant::column(ColumnType::B32, p.data, rows));
  const uint64_t sq = t.add(PolyVariant::column(ColumnType::B32, q.data, rows));
  const uint64_t ss = t.add(PolyVariant::column(ColumnType::B32, s.data, rows));
  const uint64_t spqs = t.add(PolyVariant::column(ColumnType::B32, pqs.data, rows));
  B256* e = const_cast<B256*>(t.arena.ext(rows));
  B256* f = const_cast<B256*>(t.arena.ext(rows));
  for (uint64_t r = 0; r < rows; ++r) f[r] = e[r] * e[r];
  const uint64_t se = t.add(PolyVariant::ext_slice(e, rows));
  const uint64_t sf = t.add(PolyVariant::ext_slice(f, rows));
  const uint64_t last = t.add(PolyVariant::last_row_affine(n, B256::one()));
  const uint64_t ind = t.row_indicator(row_r);
  const uint64_t lc = t.add(PolyVariant::linear_combination({sa, sb}, {small(3), small(0x41)}));
  const ColumnSlice w8 = t.column(ColumnType::B8);
  const uint64_t sw8 = t.add(PolyVariant::column(ColumnType::B8, w8.data, rows));
  std::vector<uint64_t> bits;
  for (uint32_t i = 0; i < 8; ++i) bits.push_back(t.add(PolyVariant::packed_bit(ColumnType::B8, i, w8.data, rows)));

  auto scalar = [&] { return t.arena.element(); };
  B256 g = scalar();
  t.root(g);  // a b + c
  t.eq_term(g, {sa, sb});
  t.eq_term(g, {sc});
  g = scalar();
  t.root(g);  // x x + x
  t.eq_term(g, {sx, sx});
  t.eq_term(g, {sx});
  g = scalar();
  t.root(g);  // p q s + pqs
  t.eq_term(g, {sp, sq, ss});
  t.eq_term(g, {spqs});
  g = scalar();
  t.root(g);  // e e + f, in B256
  t.eq_term(g, {se, se});
  t.eq_term(g, {sf});
  g = scalar();
  t.root(g);  // last (a b + c2)
  t.eq_term(g, {last, sa, sb});
  t.eq_term(g, {last, sc2});
  g = scalar();
  t.root(g);  // ind (a + k0)
  t.eq_term(g, {ind, sa});
  t.eq_term(g * k0, {ind});
  g = scalar();
  t.root(g);  // lc + y: degree 1, dropped
  t.eq_term(g, {lc});
  t.eq_term(g, {sy});
  g = scalar();
  t.root(g);  // last (w8 + sum T_i bit_i)
  t.eq_term(g, {last, sw8});
  for (uint32_t i = 0; i < 8; ++i) t.eq_term(g * small(static_cast<uint8_t>(1u << i)), {last, bits[i]});
  for (uint32_t i = 0; i < 8; ++i) {
    g = scalar();
    t.root(g);  // bit booleanity
    t.eq_term(g, {bits[i], bits[i]});
    t.eq_term(g, {bits[i]});
  }
  t.close_root();
  // Outside every root: a full-degree eq term (every coset evaluated) and a
  // plain term.
  t.eq_term(scalar(), {sa, sx, sp});
  t.plain_term(scalar(), {sa, sb});
  return owned;
}


}  // namespace morvat::testing
