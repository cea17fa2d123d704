/*
 * Builds random instances of the evaluation batch and judges a batch's output against them by
 * direct sums. The builder draws cells once and derives from them the streams the prover reads,
 * the claimed values and the dense cell tables, so these agree by construction. The claimed total
 * computed from the values starts the transcript replay, and the dense tables are the reference
 * for the master evaluations and opening tables. Masking changes the stored values in place, so a
 * total taken before it differs from one taken after it. Field arithmetic is in polynomial form,
 * while values on the transcript are in tower form.
 */
#include "tests/table/eval_fixture.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "field/inverse.h"
#include "field/subfield_embedding.h"
#include "field/tower_basis.h"
#include "tests/support/reference_sources.h"

namespace morvat::test {
namespace {

uint64_t width_of(ColumnType t) { return field_bits(t); }

// A cell lifted into B128 by the one-cell embeddings (a Bit cell is 0 or 1).
B128 lift(ColumnType t, const uint8_t* cell) {
  // Zeroed first because the narrow cases copy only 2 or 4 bytes into it; on a little-endian
  // machine those are the low bytes.
  uint64_t v = 0;
  switch (t) {
    case ColumnType::Bit:
      return *cell != 0 ? B128::one() : B128{};
    case ColumnType::B8:
      return embed_b8_cell(*cell);
    case ColumnType::B16:
      std::memcpy(&v, cell, 2);
      return embed_b16_cell(static_cast<uint16_t>(v));
    case ColumnType::B32:
      std::memcpy(&v, cell, 4);
      return embed_b32_cell(static_cast<uint32_t>(v));
    case ColumnType::B64:
      std::memcpy(&v, cell, 8);
      return embed_b64_cell(v);
    case ColumnType::B128: {
      B128 b;
      std::memcpy(&b, cell, 16);
      return b;
    }
  }
  return {};
}

// One planned column: its slices' cells (2^k rows each) and where it sits.
struct PlannedColumn {
  EvalColumn column;
  // Bare pointers: the fixture's byte and slice buffers own the cells.
  std::vector<const uint8_t*> slices;
};

}  // namespace

// The order of the arena draws fixes the instance, so adding or moving a draw changes everything
// drawn after it.
EvalFixture EvalFixture::build(SourceArena& arena, const std::vector<FixtureTableShape>& shapes,
                               uint64_t second_rounds, int64_t mask_vars) {
  EvalFixture fx;
  // Pool order: every table's own polynomial, then the runs, then the
  // additional polynomials, then the mask polynomial.
  for (const auto& sh : shapes) fx.pool.polys.push_back({sh.k + sh.own_extra, sh.k, 0, kFieldB128});
  std::vector<uint64_t> run_begin(shapes.size()), extra_at(shapes.size());
  for (size_t t = 0; t < shapes.size(); ++t) {
    run_begin[t] = fx.pool.polys.size();
    for (uint64_t i = 0; i < shapes[t].run; ++i)
      fx.pool.polys.push_back({shapes[t].k + shapes[t].run_extra, shapes[t].k, 0, kFieldB128});
  }
  for (size_t t = 0; t < shapes.size(); ++t) {
    extra_at[t] = fx.pool.polys.size();
    if (shapes[t].extra) fx.pool.polys.push_back({shapes[t].k + shapes[t].extra_slots, shapes[t].k, 1, kFieldB128});
  }
  if (mask_vars >= 0)
    fx.pool.polys.push_back({static_cast<uint64_t>(mask_vars), static_cast<uint64_t>(mask_vars), 2, kFieldB128});
  // The longest polynomial sets the number of rounds; a shorter one joins rounds - vars rounds
  // later.
  for (const auto& p : fx.pool.polys) fx.pool.rounds = std::max(fx.pool.rounds, p.vars);
  fx.pool.second_rounds = second_rounds;
  fx.pool.block_challenges = 0;
  for (const auto& p : fx.pool.polys) fx.pool.block_challenges = std::max(fx.pool.block_challenges, p.vars - p.row_vars);
  // check_openings computes second_rounds - (rounds - vars) unsigned, so a polynomial joining
  // after the kept rounds would wrap around. With 4 rounds and 2 kept, the shortest polynomial
  // allowed has 2 variables.
  for (const auto& p : fx.pool.polys)
    if (p.vars + second_rounds < fx.pool.rounds) throw std::logic_error("a polynomial starts after the kept rounds");

  // One stream column for each slot of 2^row_vars rows. Cells start at zero, so slots left empty
  // below need no further work.
  std::vector<std::vector<StreamColumn>> stream_columns(fx.pool.polys.size());
  fx.cells.resize(fx.pool.polys.size());
  for (size_t j = 0; j < fx.pool.polys.size(); ++j) {
    stream_columns[j].resize(uint64_t{1} << (fx.pool.polys[j].vars - fx.pool.polys[j].row_vars));
    fx.cells[j].assign(uint64_t{1} << fx.pool.polys[j].vars, B128{});
  }

  for (size_t t = 0; t < shapes.size(); ++t) {
    const FixtureTableShape& sh = shapes[t];
    const uint64_t rows = uint64_t{1} << sh.k;
    EvalTable table;
    table.row_vars = sh.k;
    table.own_poly = t;
    table.run_begin = run_begin[t];
    table.run_end = run_begin[t] + sh.run;
    if (sh.extra) table.extra_poly = extra_at[t];
    // The table's own polynomial, its run and its additional one are all filled by the same loop
    // below.
    std::vector<uint64_t> polys = {t};
    for (uint64_t i = 0; i < sh.run; ++i) polys.push_back(run_begin[t] + i);
    if (sh.extra) polys.push_back(extra_at[t]);

    std::vector<PlannedColumn> planned;
    // The fixture keeps each buffer, since slices and stream terms point into it. Bit cells are
    // cut to 0 or 1, one a byte.
    auto new_cells = [&](ColumnType type) {
      auto& buf = fx.bytes_.emplace_back(rows * cell_bytes(type));
      for (auto& b : buf) b = static_cast<uint8_t>(arena.word());
      if (type == ColumnType::Bit)
        for (auto& b : buf) b &= 1;
      return static_cast<const uint8_t*>(buf.data());
    };
    auto random_type = [&]() {
      // Without narrow columns every type is B128, which keeps pool.narrow false for the whole
      // fixture.
      if (!sh.narrow) return ColumnType::B128;
      return static_cast<ColumnType>(arena.below(6));
    };
    for (uint64_t j : polys) {
      const uint64_t slots = stream_columns[j].size();
      for (uint64_t c = 0; c < slots; ++c) {
        if (arena.below(4) == 0) continue;  // an empty slot
        const ColumnType type = random_type();
        const uint64_t w = width_of(type);
        // Slices lie side by side in one 128-bit unit, so at most 128 / w fit: two for B64, one
        // for B128. Smaller types are capped at four, Bit at six, which leaves the upper bits of
        // the unit unused.
        const uint64_t max_slices = std::min<uint64_t>(128 / w, type == ColumnType::Bit ? 6 : 4);
        const uint64_t n = 1 + arena.below(max_slices);
        PlannedColumn pc;
        pc.column = {static_cast<uint8_t>(arena.below(2)), type, {}, true, j, c};
        std::vector<LaneTerm> terms;
        std::vector<B128> packed(rows);
        for (uint64_t s = 0; s < n; ++s) {
          const uint8_t* cells = new_cells(type);
          pc.slices.push_back(cells);
          terms.push_back({ColumnCells{column_type_code(type), cells, rows}, s * w});
          // Slice s takes the tower bits from s * w on, so each lifted cell is scaled by that
          // basis element: the third B16 slice starts at bit 32. claimed_total weighs the slices
          // by the same elements.
          for (uint64_t x = 0; x < rows; ++x)
            packed[x] += lift(type, cells + x * cell_bytes(type)) * TOWER_TO_POLY[s * w];
        }
        // Row x of slot c lies at x + c * rows, the low index bits being the row variables.
        for (uint64_t x = 0; x < rows; ++x) fx.cells[j][x + c * rows] = packed[x];
        auto& slice = fx.slices_.emplace_back(packed);
        // A B128 column is streamed from the stored unit; a narrow one is handed over as its
        // separate slices, which the stream must pack to the same cells.
        if (type == ColumnType::B128) {
          stream_columns[j][c] = StreamColumn::slice(slice);
        } else {
          stream_columns[j][c] = StreamColumn::packed(std::move(terms));
        }
        planned.push_back(std::move(pc));
        // Now and then the same unit claimed whole as well: another key on
        // one slot.
        if (type != ColumnType::B128 && arena.below(3) == 0) {
          PlannedColumn whole;
          whole.column = {static_cast<uint8_t>(arena.below(2)), ColumnType::B128, {}, true, j, c};
          // Reads the packed units kept in the fixture, so both columns claim the same data under
          // different types.
          whole.slices.push_back(reinterpret_cast<const uint8_t*>(slice.data()));
          planned.push_back(std::move(whole));
        }
      }
    }
    // A column the pool does not place: claimed, never weighed.
    {
      // Its coefficient is set to zero below, so it adds claims and positions without changing the
      // total. As it is always a next-row column, every table has at least one next-row claim, and
      // its B32 type makes the pool narrow even if each random type came out B128.
      PlannedColumn loose;
      const ColumnType type = sh.narrow ? ColumnType::B32 : ColumnType::B128;
      loose.column = {1, type, {}, false, 0, 0};
      loose.slices.push_back(new_cells(type));
      planned.push_back(std::move(loose));
    }

    // Claim point and row weights.
    fx.skip.push_back(arena.elements(uint64_t{1} << sh.s));
    fx.points.push_back(arena.elements(sh.k - sh.s));
    const std::vector<B256> eq = reference_eq_table(fx.points.back());
    std::vector<B256> weight(rows);
    // The low s bits of a row pick the skip weight, the rest the eq entry: with s = 1, row 5 gets
    // skip[1] * eq[2].
    for (uint64_t x = 0; x < rows; ++x) weight[x] = fx.skip.back()[x % fx.skip.back().size()] * eq[x >> sh.s];

    // Current-row values come first and next-row values after them, so a next-row claim is found
    // at the slot count plus its own index.
    std::vector<B256> now, next;
    uint64_t next_count = 0;
    for (PlannedColumn& pc : planned) {
      const uint64_t cb = cell_bytes(pc.column.type);
      for (const uint8_t* cells : pc.slices) {
        pc.column.positions.push_back(now.size());
        // One slot for each slice, in the order of the current-row values; the index counts
        // next-row claims only and stays 0 where there is none.
        table.claim_slots.push_back({pc.column.next_row, pc.column.next_row ? next_count : 0});
        B256 v, vn;
        for (uint64_t x = 0; x < rows; ++x) {
          v += weight[x] * B256::from_b128(lift(pc.column.type, cells + x * cb));
          // The next row wraps: the last row reads row 0, and a table of one row reads itself.
          vn += weight[x] * B256::from_b128(lift(pc.column.type, cells + ((x + 1) % rows) * cb));
        }
        now.push_back(v);
        if (pc.column.next_row) {
          next.push_back(vn);
          ++next_count;
        }
      }
      table.columns.push_back(pc.column);
    }
    table.next_row_claims = next_count;
    // Appended only now, when the number of current-row values is final.
    now.insert(now.end(), next.begin(), next.end());
    fx.values.push_back(std::move(now));

    EvalCoefficients coef;
    coef.next_row = arena.element();
    // One draw for each placed column; unplaced ones get zero and take no draw.
    for (const EvalColumn& col : table.columns) coef.columns.push_back(col.placed ? arena.element() : B256::zero());
    fx.coefficients.push_back(std::move(coef));
    for (const EvalColumn& col : table.columns) fx.pool.narrow |= col.type != ColumnType::B128;
    fx.pool.tables.push_back(std::move(table));
  }

  if (mask_vars >= 0) {
    // The mask polynomial was pushed last and has as many row variables as variables, hence a
    // single slot. Its dense cells stay zero and are not compared, because check_openings skips
    // it.
    const size_t j = fx.pool.polys.size() - 1;
    stream_columns[j][0] = StreamColumn::mask(7);
  }
  uint8_t seed[32];
  for (auto& b : seed) b = static_cast<uint8_t>(arena.word());
  for (size_t j = 0; j < fx.pool.polys.size(); ++j) {
    const EvalPolynomial& p = fx.pool.polys[j];
    Result<MaskStream> s = MaskStream::create(kFieldB128, p.row_vars, p.vars - p.row_vars,
                                              std::span<const uint8_t, 32>(seed, 32), std::move(stream_columns[j]));
    if (!s.ok()) throw std::logic_error("stream");
    // The streams are held by pointer so that their addresses stay put while the list grows.
    fx.owned.push_back(std::make_unique<MaskStream>(std::move(s).value()));
    fx.streams.push_back(fx.owned.back().get());
  }
  // The claims are views of the fixture's own vectors, so they are made once those are filled.
  for (size_t t = 0; t < shapes.size(); ++t) fx.claims.push_back({fx.skip[t], fx.points[t], fx.values[t]});
  return fx;
}

// Adds up, over tables and columns, the coefficient times the current-row sum plus next_row times
// the next-row sum. B128 values enter unchanged, so rmix may be empty when no column is narrow.
B256 EvalFixture::claimed_total(std::span<const B256> rmix) const {
  // L(y) = the sum over the tower bits b of y of eq(rmix, b div w) T_(b mod w),
  // written from its definition (polynomial-form eq of the converted
  // challenges, the tower product being the polynomial one in disguise).
  auto weight_map = [&](ColumnType type, const B256& y) {
    // d is the base-2 logarithm of 256 / w, the bits needed to number the w-bit chunks of a
    // 256-bit value; only the first d challenges are used. For B32, bit 70 lies in chunk 2 at
    // offset 6.
    const unsigned d = type == ColumnType::Bit ? 8 : type == ColumnType::B8 ? 5 : type == ColumnType::B16 ? 4
                       : type == ColumnType::B32 ? 3 : 2;
    const uint64_t w = width_of(type);
    const B256 ty = poly_to_tower(y);
    B256 out;
    for (unsigned b = 0; b < 256; ++b) {
      const B128& half = b < 128 ? ty.c0 : ty.c1;
      const unsigned bb = b % 128;
      if (((bb < 64 ? half.lo >> bb : half.hi >> (bb - 64)) & 1) == 0) continue;
      B256 e = B256::one();
      const uint64_t chunk = b / w;
      for (unsigned c = 0; c < d; ++c) {
        const B256 r = tower_to_poly(rmix[c]);
        // In characteristic 2, 1 + r is 1 - r, the eq factor for a zero bit.
        e *= ((chunk >> c) & 1) ? r : B256::one() + r;
      }
      out += e * B256::from_b128(TOWER_TO_POLY[b % w]);
    }
    return out;
  };
  B256 total;
  for (size_t t = 0; t < pool.tables.size(); ++t) {
    const EvalTable& table = pool.tables[t];
    const uint64_t p = table.claim_slots.size();
    for (size_t f = 0; f < table.columns.size(); ++f) {
      const EvalColumn& col = table.columns[f];
      B256 a1, a2;
      for (size_t j = 0; j < col.positions.size(); ++j) {
        const uint64_t pos = col.positions[j];
        const B256 tj = B256::from_b128(TOWER_TO_POLY[j * width_of(col.type)]);
        auto map = [&](const B256& y) { return col.type == ColumnType::B128 ? y : weight_map(col.type, y); };
        a1 += tj * map(values[t][pos]);
        // p is the number of current-row values, so this lands in the next-row part of the list.
        if (table.claim_slots[pos].kind != 0) a2 += tj * map(values[t][p + table.claim_slots[pos].index]);
      }
      total += coefficients[t].columns[f] * (a1 + coefficients[t].next_row * a2);
    }
  }
  return total;
}

void EvalFixture::hide(std::span<const B256> pad, uint64_t first) {
  // Entries are used up in table order, each table's current-row values before its next-row ones,
  // from index first on; the pad must reach that far. Adding the same entries again would undo it.
  for (auto& v : values)
    for (B256& x : v) x += pad[first++];
  for (size_t t = 0; t < claims.size(); ++t) claims[t] = {skip[t], points[t], values[t]};
}

std::vector<FixtureTableShape> small_shapes(bool narrow) {
  // The tables have 8, 16, 4 and 1 rows; the last one covers a next row that is the row itself.
  return {{3, 1, 1, 2, 0, true, 1, narrow},
          {4, 0, 0, 0, 0, false, 0, narrow},
          {2, 2, 2, 1, 1, false, 0, narrow},
          {0, 0, 4, 0, 0, false, 0, narrow}};
}

std::vector<FixtureTableShape> large_shapes() {
  // Tables of 2048, 4096 and 1024 rows, all with narrow columns.
  return {{11, 3, 1, 1, 1, true, 2, true}, {12, 0, 1, 0, 0, false, 0, true}, {10, 1, 3, 2, 2, false, 0, true}};
}

B256 lagrange3(const std::array<B256, 3>& y, const B256& r) {
  // The nodes are the tower elements 0, 1 and 2, converted to polynomial form.
  auto node = [](uint64_t i) { return B256::from_b128(tower_to_poly(B128{i, 0})); };
  B256 sum;
  for (size_t i = 0; i < 3; ++i) {
    B256 num = B256::one(), den = B256::one();
    for (size_t j = 0; j < 3; ++j) {
      if (j == i) continue;
      num *= r + node(j);
      den *= node(i) + node(j);
    }
    // The nodes are distinct, so den is nonzero and has an inverse. At r = node(1) the other two
    // terms vanish and y[1] is left.
    sum += y[i] * num * *b256_inverse(den);
  }
  return sum;
}

::testing::AssertionResult replay_eval_batch(Transcript& t, const EvalPoolView& pool, const EvalBatchOutput& out,
                                             const B256& initial_claim) {
  // Follows the prover's order of absorbs and squeezes exactly, since a change anywhere alters the
  // later challenges. On success the transcript is left where the prover's should be, so callers
  // can compare one more squeeze.
  t.absorb_bytes("eval_batch_start", {});
  if (t.squeeze_b256("eval_eta") != out.eta) return ::testing::AssertionFailure() << "eta";
  // The counts are checked apart because the loops run over the output's own lists, and a short
  // list would otherwise pass.
  if (out.rho.size() != pool.block_challenges) return ::testing::AssertionFailure() << "rho count";
  for (const B256& r : out.rho)
    if (t.squeeze_b256("eval_rho") != r) return ::testing::AssertionFailure() << "rho";
  if (out.rmix.size() != (pool.narrow ? 8u : 0u)) return ::testing::AssertionFailure() << "rmix count";
  for (const B256& r : out.rmix)
    if (t.squeeze_b256("eval_rmix") != r) return ::testing::AssertionFailure() << "rmix";
  if (out.round_polys.size() != pool.rounds || out.challenges.size() != pool.rounds)
    return ::testing::AssertionFailure() << "round count";
  B256 claim = initial_claim;
  for (size_t j = 0; j < pool.rounds; ++j) {
    const B256 y1 = tower_to_poly(out.round_polys[j][0]), y2 = tower_to_poly(out.round_polys[j][1]);
    // Only the values at 1 and 2 are sent. The values at 0 and 1 must add up to the claim, so the
    // one at 0 is claim + y1; a wrong value shows up only in the final claim.
    const std::array<B256, 3> y = {claim + y1, y1, y2};
    const std::array<B256, 3> tower = {poly_to_tower(y[0]), poly_to_tower(y[1]), poly_to_tower(y[2])};
    t.absorb_elements("round_poly", tower);
    const B256 r = t.squeeze_challenge("challenge_r");
    if (r != out.challenges[j]) return ::testing::AssertionFailure() << "challenge of round " << j;
    claim = lagrange3(y, r);
  }
  if (poly_to_tower(claim) != out.final_value) return ::testing::AssertionFailure() << "final claim";
  t.absorb_element("final_val", out.final_value);
  // Absorbed without a check here; check_openings compares the values with the cells.
  t.absorb_elements("eval_masters", out.master_evals);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult check_openings(const EvalPoolView& pool, const EvalBatchOutput& out,
                                          const std::vector<std::vector<B128>>& cells) {
  const uint64_t rounds = pool.rounds, r2 = pool.second_rounds;
  size_t lanes = 0;
  // Lane i is taken to be polynomial i, which holds because the mask polynomial, if there is one,
  // comes last.
  for (const EvalPolynomial& p : pool.polys) lanes += p.lane_kind != 2;
  if (out.master_evals.size() != lanes || out.opening_tables.size() != lanes)
    return ::testing::AssertionFailure() << "one master evaluation and opening table a lane";
  for (size_t i = 0; i < lanes; ++i) {
    const EvalPolynomial& p = pool.polys[i];
    // The polynomial joins at round s, so d of the kept rounds touch it. Those d variables stay
    // free in the opening table: h of them are row variables, and the other d - h, if the rows run
    // out, are the lowest slot variables.
    const uint64_t s = rounds - p.vars, k = p.row_vars, h = std::min(k, r2 - s), d = r2 - s;
    const std::span<const B256> z(out.challenges.data() + s, p.vars);
    std::vector<B256> v(cells[i].size());
    for (size_t x = 0; x < v.size(); ++x) v[x] = B256::from_b128(cells[i][x]);
    if (tower_to_poly(out.master_evals[i]) != reference_evaluate(v, z))
      return ::testing::AssertionFailure() << "master evaluation of polynomial " << i;
    const std::vector<B256>& table = out.opening_tables[i];
    if (table.size() != uint64_t{1} << d) return ::testing::AssertionFailure() << "opening table size " << i;
    // The variables not kept are bound to their challenges: the row variables from h on, and the
    // slot variables after the d - h free ones.
    const std::vector<B256> eq_rows = reference_eq_table(z.subspan(h, k - h));
    const std::vector<B256> eq_slots = reference_eq_table(z.subspan(k + d - h));
    for (uint64_t y = 0; y < table.size(); ++y) {
      // The low h bits of an entry's index are the free row bits, the rest the free slot bits.
      // With k = 0, 4 variables and d = 2, slot 6 counts toward entry 2 with weight eq_slots[1].
      const uint64_t m = y & ((uint64_t{1} << h) - 1), b = y >> h;
      B256 want;
      for (uint64_t c = 0; c < (uint64_t{1} << (p.vars - k)); ++c) {
        if ((c & ((uint64_t{1} << (d - h)) - 1)) != b) continue;
        for (uint64_t x = 0; x < (uint64_t{1} << k); ++x) {
          if ((x & ((uint64_t{1} << h) - 1)) != m) continue;
          want += v[x + (c << k)] * eq_rows[x >> h] * eq_slots[c >> (d - h)];
        }
      }
      if (table[y] != want) return ::testing::AssertionFailure() << "opening table " << i << " entry " << y;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace morvat::test
