/*
 * Reduces a bus endpoint's key to its value at a claim point, without reading any column. Column
 * slots become (index, coefficient) pairs for the caller to combine with column values, while
 * constants, row indices and ranks are evaluated here and summed into one constant. Row-dependent
 * parts are weighted sums over the rows, taken from SkipWeights. Bad specs or lengths return a
 * ProverError; broken internal conditions raise internal_fault.
 */
#include "bus/bus_at_point.h"

#include <bit>

#include "bus/denominator_kernel.h"
#include "bus/rank_generator.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "program/bus_tag.h"
#include "skip/eq_tables.h"

namespace morvat {

namespace {

ProverError outside_table() { return ProverError::protocol("logup", "bus spec column outside the table"); }

uint64_t variables_of(const SkipWeights& z) { return z.k() + z.rest.size(); }

// sum over i in [lo, hi) of B_(i - lo) x v_i, B_j the tower basis element j.
B256 row_index_clock_at(const SkipWeights& z, uint64_t lo, uint64_t hi) {
  B256 acc{};
  // The basis restarts at lo, so bits 8 to 15 of the row index use elements 0 to 7, as a byte
  // value does. An empty range gives zero.
  for (uint64_t i = lo; i < hi; ++i) acc += mul_by_b128(row_index_bit_at(z, i), TOWER_TO_POLY[i - lo]);
  return acc;
}

uint64_t mod_p(unsigned __int128 x) { return static_cast<uint64_t>(x % kRankOrder); }

// Sums g^rank times the row weight over the selected rows, where ranks count those rows in order
// from the clock's offset. Listed rows are added one by one; periodic runs are summed per selected
// position of the stride, whatever the repeat count.
Result<B256> rank_clock_at(size_t a, const SkipWeights& z, std::span<const std::optional<RankClock>> clocks) {
  if (a >= clocks.size() || !clocks[a]) return ProverError::protocol("emit_rank", "ordered bus spec has no rank clock");
  const RankClock& clock = *clocks[a];
  if (clock.num_vars != variables_of(z))
    return ProverError::protocol("emit_rank", "evaluation point length differs from the table's num_vars");
  // Exponents of the generator can be reduced modulo its order.
  const uint64_t o = clock.offset % kRankOrder;
  B256 value{};
  if (const auto* rows = clock.runs.get_if<RowRuns::Rows>()) {
    B128 power = rank_power(o);
    for (uint64_t r : rows->rows) {
      value += mul_by_b128(z.row_weight(r), power);
      power = power * kRankGenerator;
    }
    return value;
  }
  uint64_t o_run = o;
  for (const SelectorRun& run : clock.runs.get_if<RowRuns::Runs>()->runs) {
    const uint64_t f = run.ones.size();
    if (f != 0 && run.count != 0) {
      if (run.stride == 0) internal_fault("selector run of stride zero");
      // One stride further on, the same position has f more selected rows before it, so its power
      // grows by g^f.
      const B256 y = B256::from_b128(rank_power(f));
      uint64_t end;
      if (__builtin_mul_overflow(run.stride, run.count, &end) || __builtin_add_overflow(end, run.origin, &end))
        internal_fault("selector run past the address width");
      // The windows end at the run's end and at its origin; their sum cancels the rows before the
      // origin. With origin 5, stride 4, count 3 and ones {2}, end is 17 and x = 7, so t = 3 and h
      // = 1, and rows 7, 11 and 15 remain. If o_run = 10, e = 10 + 0 - 1 = 9, and those rows get
      // ranks 10, 11 and 12.
      const std::vector<B256> above = eq_weights_window(z, end, run.stride, y);
      const std::vector<B256> below = eq_weights_window(z, run.origin, run.stride, y);
      for (uint64_t idx = 0; idx < f; ++idx) {
        const uint64_t x = run.origin + run.ones[idx];
        const uint64_t t = x % run.stride, h = x / run.stride;
        // e = o_run + idx - f h (mod p): the rank of the run's row x + j stride
        // is e + f (h + j), and the window carries y^(h + j) = g^(f (h + j)).
        const uint64_t fh = mod_p(static_cast<unsigned __int128>(f) * h);
        // Adding kRankOrder first keeps the unsigned difference from going below zero, since fh is
        // already reduced.
        const uint64_t e = mod_p(static_cast<unsigned __int128>(o_run) + kRankOrder + idx % kRankOrder - fh);
        value += (above[t] + below[t]) * B256::from_b128(rank_power(e));
      }
    }
    // The next run's ranks start after the f x count rows selected by this one.
    o_run = mod_p(static_cast<unsigned __int128>(o_run) + mod_p(static_cast<unsigned __int128>(f) * run.count));
  }
  return value;
}

std::optional<uint32_t> column_u32(uint64_t c, uint64_t column_count) {
  if (c >= column_count || c > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(c);
}

}  // namespace

B256 row_index_bit_at(const SkipWeights& z, uint64_t i) {
  const uint64_t k = z.k();
  if (i >= k) {
    check_index(i - k, z.rest.size());
    // A bit above the block is the same for every position in it, so the block contributes its
    // weight sum times the coordinate.
    return z.weight_sum * z.rest[i - k];
  }
  B256 acc{};
  // A bit inside the block picks the positions that have it set: for k = 2 and i = 1, weights 2
  // and 3.
  for (size_t j = 0; j < z.block_weights.size(); ++j)
    if ((j >> i) & 1) acc += z.block_weights[j];
  return acc;
}

Result<EndpointAtPoint> eval_bus_endpoints_at(size_t a, const PermutationCheck& endpoint, uint64_t column_count,
                                              const B256& gamma, const B256& beta, const SkipWeights& point,
                                              std::span<const std::optional<RankClock>> rank_clocks) {
  const BusKeyTerms terms = bus_key_terms(endpoint, beta);
  const uint64_t n = variables_of(point);
  EndpointAtPoint out;
  out.constant = gamma + terms.tag_term;
  for (const WeightedKeySlot& ws : terms.slots) {
    const B256& c = ws.coefficient;
    const KeySlot& slot = ws.slot;
    if (const auto* col = slot.get_if<KeySlot::Column>()) {
      const std::optional<uint32_t> idx = column_u32(col->column, column_count);
      if (!idx) return outside_table();
      out.column_terms.emplace_back(*idx, c);
    } else if (const auto* k = slot.get_if<KeySlot::Constant>()) {
      const B128 tower = {static_cast<uint64_t>(k->value), static_cast<uint64_t>(k->value >> 64)};
      out.constant += mul_by_b128(c, tower_to_poly(tower));
    } else if (const auto* le = slot.get_if<KeySlot::RowIndexLeBytes>()) {
      // The row index has at most 64 bits, and those from n up are zero in every row: 3 bytes at n
      // = 20 stop at bit 20, not 24.
      const uint64_t bits = 8 * std::min<uint64_t>(le->bytes, 8);
      out.constant += c * row_index_clock_at(point, 0, std::min(bits, n));
    } else if (const auto* b = slot.get_if<KeySlot::RowIndexByte>()) {
      // The first test keeps 8 x byte from wrapping. A byte wholly past the row index adds
      // nothing: at n = 20, byte 2 covers bits 16 to 19 and byte 3 is zero.
      if (b->byte < (uint64_t{1} << 61) && 8 * b->byte < n)
        out.constant += c * row_index_clock_at(point, 8 * b->byte, std::min(8 * b->byte + 8, n));
    } else {
      Result<B256> rank = rank_clock_at(a, point, rank_clocks);
      if (!rank.ok()) return std::move(rank).error();
      out.constant += c * *rank;
    }
  }
  // Selectors are only checked and passed on as column indices; an absent one stays empty.
  if (endpoint.spec.selector) {
    out.selector = column_u32(*endpoint.spec.selector, column_count);
    if (!out.selector) return outside_table();
  }
  if (endpoint.spec.recv_selector) {
    out.recv_selector = column_u32(*endpoint.spec.recv_selector, column_count);
    if (!out.recv_selector) return outside_table();
  }
  return out;
}

Result<EndpointAtPoint> eval_bus_endpoints_job(const BusEvalContext& ctx, size_t index) {
  check_index(index, ctx.endpoints.size());
  if (ctx.point == nullptr) internal_fault("bus evaluation without a claim point");
  // The same index selects the endpoint and its rank clock, so the two lists must be in the same
  // order.
  return eval_bus_endpoints_at(index, ctx.endpoints[index], ctx.column_count, ctx.gamma, ctx.beta, *ctx.point,
                               ctx.rank_clocks);
}

Result<B256> lookup_bus_point_at_claim(std::optional<std::string_view> bus_id, const LookupBusPoints& points,
                                       const SkipWeights& point) {
  // An endpoint without a bus id gets the neutral factor.
  if (!bus_id) return B256::one();
  auto it = points.find(*bus_id);
  if (it == points.end()) return ProverError::protocol("logup", "lookup bus spec missing r_bus point");
  const std::vector<B256>& r = it->second;
  const uint64_t n = variables_of(point);
  if (r.size() < n) return ProverError::protocol("logup", "r_bus shorter than table num_vars");
  std::vector<B256> coords(n);
  for (uint64_t j = 0; j < n; ++j) coords[j] = tower_to_poly(r[j]);
  Result<B256> eq = skip_eq_weights(point, coords);
  if (!eq.ok()) return eq;
  B256 value = *eq;
  // Each coordinate beyond the table's variables contributes eq(0, r_j) = 1 + r_j, which places
  // the table in the all-zero corner of the larger domain. With 22 coordinates and n = 20, two
  // such factors are applied.
  for (size_t j = n; j < r.size(); ++j) value = value * (B256::one() + tower_to_poly(r[j]));
  return value;
}

}  // namespace morvat
