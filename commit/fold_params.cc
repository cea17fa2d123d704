/*
 * Turns a proof configuration and the shapes of the units into the layout of the fold, and rejects
 * what misses the requested security. fold_group_params fixes the rounds first, then each unit's
 * size, leaf and field, then the groups, and last the security regime, whose bounds need the final
 * unit count. fold_security_estimate repeats that bound from finished parameters.
 * outer_code_params sizes a separate code of rate 1/16, and the draw functions bound random draws
 * by the field size. Logarithms are 32.32 fixed point, so no result depends on floating point.
 */
#include "commit/fold_params.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "commit/merkle_tree.h"
#include "platform/internal_fault.h"

namespace morvat {
namespace {

using u128 = unsigned __int128;

constexpr uint64_t kSat = std::numeric_limits<uint64_t>::max();
// log2(1 + 2^-7) in 32.32: the Johnson regime's slack per query.
constexpr uint64_t kJohnsonSlack = 48220695;

uint64_t sat_mul(uint64_t a, uint64_t b) {
  const u128 p = static_cast<u128>(a) * b;
  return p > kSat ? kSat : static_cast<uint64_t>(p);
}
// Comparing against kSat - b, which cannot wrap, detects the overflow before the addition happens.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kSat - b ? kSat : a + b; }
uint64_t pow2_sat(uint64_t k) { return k >= 64 ? kSat : uint64_t{1} << k; }
uint64_t bitlen(uint64_t x) { return x == 0 ? 0 : 64 - static_cast<uint64_t>(std::countl_zero(x)); }

// (q + 2) 2^j + 1, saturating: the noise cells a unit of leaf exponent j needs.
uint64_t noise_cells_for(uint64_t q, uint64_t j) { return sat_add(sat_mul(sat_add(q, 2), pow2_sat(j)), 1); }

Status check_arity(const ProofConfig& c) {
  const uint64_t b = c.fold_arity_log;
  if (b < 1 || b > ParamError::kMaxFoldArityLog) return ParamError::fold_arity(b);
  // This bound keeps final_vars from wrapping: rounding the rounds up can fold b - 1 variables
  // past the early stop. With e = 21, b = 4 and an early stop of 0, six rounds would fold 24
  // variables.
  if (c.early_stop_vars < b - 1) return ParamError::early_stop(c.early_stop_vars, b);
  return {};
}

uint64_t largest_vars(std::span<const FoldUnitSpec> specs) {
  uint64_t e = 0;
  for (const FoldUnitSpec& s : specs) e = std::max(e, s.log_rows + s.log_columns);
  return e;
}

struct Regime {
  uint64_t queries;
  uint64_t proximity;
};

// Each query counts log2(2 / (1 + 2^-a)) bits, and the total is rounded down: a = 2 gives about
// 0.678, so 100 queries give 67. The proximity bound is 256 less the loss, held at zero.
Regime unique_regime(uint64_t a, uint64_t m, uint64_t q, uint64_t c) {
  const uint64_t two_a = uint64_t{1} << a;
  const uint64_t qu = static_cast<uint64_t>((static_cast<u128>(q) * fx_log2(two_a, two_a + 1)) >> 32);
  const uint64_t loss = a + m + bitlen(c + 1);
  return {qu, loss >= 256 ? 0 : 256 - loss};
}

// Each query counts a / 2 bits less the slack: a = 2 gives about 0.989, so 100 queries give 98.
// The price is a larger proximity loss than in unique_regime.
Regime johnson_regime(uint64_t a, uint64_t m, uint64_t q, uint64_t c) {
  const u128 per_query = static_cast<u128>(a) * (uint64_t{1} << 31) - kJohnsonSlack;
  const uint64_t qj = static_cast<uint64_t>((static_cast<u128>(q) * per_query) >> 32);
  const uint64_t loss = 3 * a / 2 + 2 * (a + m) + bitlen(c + 1) + 41;
  return {qj, loss >= 256 ? 0 : 256 - loss};
}

SecurityEstimate pick(const Regime& r, bool johnson) {
  // The smaller bound decides, and its label tells the caller which one it was; a tie is reported
  // as queries.
  if (r.proximity < r.queries) return {johnson ? kFoldProximityJohnsonLabel : kFoldProximityLabel, r.proximity};
  return {johnson ? kFoldQueriesJohnsonLabel : kFoldQueriesLabel, r.queries};
}

}  // namespace

uint64_t ceil_log2_u64(uint64_t x) { return x <= 1 ? 0 : 64 - static_cast<uint64_t>(std::countl_zero(x - 1)); }

uint64_t ceil_log2_u128(u128 x) {
  if (x <= 1) return 0;
  const u128 y = x - 1;
  const uint64_t hi = static_cast<uint64_t>(y >> 64);
  return hi != 0 ? 128 - static_cast<uint64_t>(std::countl_zero(hi)) : bitlen(static_cast<uint64_t>(y));
}

// log2(2n / d), not log2(n / d), in 32.32 and rounded down; zero when 2n < d, where the logarithm
// would be negative. For n = 4, d = 1 the loop ends at f = 3, dd = 8, y is exactly 2^60 and the
// result is 3.
uint64_t fx_log2(uint64_t n, uint64_t d) {
  if (n == 0 || d == 0) internal_fault("fx_log2 of a non-positive ratio");
  if (static_cast<u128>(2) * n < d) return 0;
  uint64_t f = 0;
  u128 dd = d;
  while (dd <= n) {
    dd <<= 1;
    ++f;
  }
  // y = 2n / (d 2^f) with 60 fraction bits, in [2^60, 2^61).
  u128 y = (static_cast<u128>(n) << 61) / dd;
  uint64_t frac = 0;
  // Squaring y doubles its logarithm, so the next fraction bit is set exactly when the square
  // reaches 2. The extra shift then halves it, which keeps y below 2^61 and the next square within
  // 128 bits.
  for (int bit = 31; bit >= 0; --bit) {
    const u128 sq = y * y;
    if (sq >= (static_cast<u128>(1) << 121)) {
      frac |= uint64_t{1} << bit;
      y = sq >> 61;
    } else {
      y = sq >> 60;
    }
  }
  return (f << 32) | frac;
}

// The noise cells per spec, in spec order, by the same leaf rule as fold_group_params; zeros
// without zero knowledge and for mask units. With e = 20, b = 4, a unit of 18 variables has g = 2
// and j = 2, so 100 queries need 102 * 4 + 1 = 409 cells.
Result<std::vector<uint64_t>> unit_noise_cells(const ProofConfig& config, std::span<const FoldUnitSpec> specs) {
  if (Status s = check_arity(config); !s.ok()) return std::move(s).error();
  const uint64_t b = config.fold_arity_log;
  const uint64_t e = largest_vars(specs);
  const uint64_t floor_vars = e < b ? 0 : e - b;
  std::vector<uint64_t> cells(specs.size(), 0);
  if (!config.zero_knowledge) return cells;
  for (size_t u = 0; u < specs.size(); ++u) {
    if (specs[u].kind == UnitKind::Mask) continue;
    const uint64_t g = e - std::max(specs[u].log_rows + specs[u].log_columns, floor_vars);
    const uint64_t j = g == 0 ? b : (b - g % b) % b;
    cells[u] = noise_cells_for(config.num_queries, j);
  }
  return cells;
}

Result<FoldParams> fold_group_params(const ProofConfig& config, std::span<const FoldUnitSpec> specs) {
  if (Status s = check_arity(config); !s.ok()) return std::move(s).error();
  const uint64_t b = config.fold_arity_log;
  const uint64_t a = config.log_inv_rate;
  const uint64_t q = config.num_queries;
  const bool zk = config.zero_knowledge;
  const uint64_t e = largest_vars(specs);
  if (e < b) return ParamError::too_few_variables(e, b);
  if (e + a >= 64) return ParamError::codeword_index(e, a);

  FoldParams p;
  p.max_vars = e;
  p.fold_arity_log = b;
  p.log_inv_rate = a;
  p.num_queries = q;
  // Rounds of b variables until at most early_stop_vars remain, and at least one round because of
  // the min. For e = 20, b = 4 and an early stop of 5, 15 variables take 4 rounds and final_vars
  // is 4.
  const uint64_t rounds = (e - std::min(e - b, config.early_stop_vars) + b - 1) / b;
  p.final_vars = e - rounds * b;

  for (const FoldUnitSpec& s : specs) {
    FoldUnit u;
    // Small units are raised to e - b variables, so the gap e - vars stays within 0 .. b and the
    // leaf counts below agree.
    u.vars = std::max(s.log_rows + s.log_columns, e - b);
    u.joins_late = u.vars == e ? 0 : 1;
    u.offset = (b - (e - u.vars) % b) % b;
    u.leaf_log = u.vars == e ? b : u.offset;
    u.noise_cells = zk && s.kind != UnitKind::Mask ? noise_cells_for(q, u.leaf_log) : 0;
    u.log_rows = s.log_rows;
    u.log_columns = s.log_columns;
    u.noise_columns = s.noise_columns;
    u.kind = s.kind;
    u.value_class = s.value_class;
    if (zk) {
      u.field = kUnitFieldB128;
    } else {
      // The codeword has 2^c positions, so the field needs at least c bits: a class 0 unit with c
      // = 26 fits B32, with c = 33 it takes B64.
      const uint64_t c = u.vars + a;
      if (s.value_class == 0)
        u.field = c <= 32 ? kUnitFieldB32 : c <= 64 ? kUnitFieldB64 : kUnitFieldB128;
      else if (s.value_class == 1)
        u.field = c <= 64 ? kUnitFieldB64 : kUnitFieldB128;
      else
        u.field = kUnitFieldB128;
    }
    p.units.push_back(u);
  }
  // The two masks go behind the units of the specs, so spec i is still unit i.
  if (zk) {
    for (int i = 0; i < 2; ++i) {
      FoldUnit m;
      m.vars = e - b;
      m.joins_late = 1;
      m.log_rows = e - b;
      m.kind = UnitKind::Mask;
      m.value_class = 2;
      m.field = kUnitFieldB128;
      p.units.push_back(m);
    }
  }
  for (size_t i = 0; i < p.units.size(); ++i) {
    const FoldUnit& u = p.units[i];
    // The noise columns must hold the noise cells: at log_rows = 6, 409 cells need 7 columns (448
    // cells), as 6 give only 384. The test on log_rows avoids an undefined shift.
    const uint64_t room = u.log_rows >= 64 ? 0 : u.noise_columns << u.log_rows;
    if (room < u.noise_cells) return ParamError::noise_cells(i, u.log_rows, u.noise_cells);
  }

  // Trace units form group 0 and all others, masks included, group 1; a kind without units gets no
  // group. One leaf joins 2^leaf_log cells from each unit of its group.
  for (uint8_t kind : {uint8_t{0}, uint8_t{1}}) {
    FoldGroup g;
    g.kind = kind;
    for (size_t i = 0; i < p.units.size(); ++i) {
      const bool trace = p.units[i].kind == UnitKind::Trace;
      if (trace != (kind == 0)) continue;
      g.units.push_back(i);
      g.leaf_elements += uint64_t{1} << p.units[i].leaf_log;
      g.leaf_bytes += unit_element_bytes(p.units[i].field) << p.units[i].leaf_log;
    }
    if (g.units.empty()) continue;
    // One count serves every unit: a smaller one has 2^(vars + a) cells in leaves of 2^offset, and
    // vars - offset equals e - b.
    g.log_leaves = e + a - b;
    g.cap_level = opening_cap_level(q, g.log_leaves);
    p.groups.push_back(std::move(g));
  }
  // Later rounds have one group each, with leaves of 2^b values of 32 bytes. Round 0 is covered by
  // the groups above, so a single round adds nothing here.
  for (uint64_t j = 1; j < rounds; ++j) {
    FoldGroup g;
    g.skip = 1;
    g.round = j;
    g.round_end = j + 1;
    g.leaf_elements = uint64_t{1} << b;
    g.leaf_bytes = uint64_t{32} << b;
    g.log_leaves = e + a - (j + 1) * b;
    g.cap_level = opening_cap_level(q, g.log_leaves);
    p.groups.push_back(std::move(g));
  }

  const uint64_t need = config.min_security_bits;
  const uint64_t c = p.units.size();
  const Regime u = unique_regime(a, e, q, c);
  const Regime j = johnson_regime(a, e, q, c);
  // The unique regime is kept when it reaches the need, or when the Johnson proximity bound
  // cannot. With a = 2, e = 20, 100 queries, 3 units and a need of 80, unique gives 67 and
  // Johnson's proximity 165, so Johnson is taken and yields 98.
  p.johnson = !(std::min(u.queries, u.proximity) >= need || j.proximity < need);
  const SecurityEstimate est = pick(p.johnson ? j : u, p.johnson);
  if (est.bits < need) return ParamError::security_too_low(est.label, est.bits, need);
  return p;
}

SecurityEstimate fold_security_estimate(const FoldParams& p) {
  const uint64_t c = p.units.size();
  if (p.johnson) return pick(johnson_regime(p.log_inv_rate, p.max_vars, p.num_queries, c), true);
  return pick(unique_regime(p.log_inv_rate, p.max_vars, p.num_queries, c), false);
}

uint64_t fold_security_bits(const FoldParams& p) { return fold_security_estimate(p).bits; }

Result<OuterCodeParams> outer_code_params(const ProofConfig& config, uint64_t scalar_count, uint64_t wire_count,
                                          uint64_t field_bits) {
  if (scalar_count == 0) return ParamError::no_mask_scalars();
  if (config.outer_queries == 0) return ParamError::zero_outer_queries();
  const u128 words = std::max<u128>(1, (static_cast<u128>(3) * wire_count + 31) / 32);
  // For 1000 wires and 100 queries, words is 94 and f1 is 195; 16 * 195 = 3120 rounds up to a
  // codeword of 4096 and a message of 256. That leaves usable = 155, never less than words.
  const u128 f1 = words + config.outer_queries + 1;
  if (f1 >= (static_cast<u128>(1) << 60))
    return ParamError::outer_domain(f1 > kSat ? kSat : static_cast<uint64_t>(f1));
  const uint64_t n = std::bit_ceil(static_cast<uint64_t>(16 * f1));
  if (n > (uint64_t{1} << ParamError::kOuterDomainCapLog)) return ParamError::outer_domain(static_cast<uint64_t>(f1));
  OuterCodeParams p;
  p.codeword_len = n;
  p.message_len = n / 16;
  p.queries = config.outer_queries;
  p.usable = p.message_len - p.queries - 1;
  if (config.min_security_bits != 0) {
    const uint64_t bits = std::min(outer_domain_bits(field_bits, p), outer_query_bits(field_bits, p));
    if (bits < config.min_security_bits) return ParamError::security_too_low(kOuterLabel, bits, config.min_security_bits);
  }
  return p;
}

// At rate 1/16 a query counts log2(32 / 18), about 0.83 bits, so 100 queries give 83; the field
// size caps the total.
uint64_t outer_query_bits(uint64_t field_bits, const OuterCodeParams& p) {
  const u128 bits = (static_cast<u128>(p.queries) * fx_log2(p.codeword_len, p.codeword_len + 2 * p.message_len)) >> 32;
  return bits > field_bits ? field_bits : static_cast<uint64_t>(bits);
}

uint64_t outer_domain_bits(uint64_t field_bits, const OuterCodeParams& p) {
  const uint64_t loss = ceil_log2_u64(p.codeword_len);
  return loss >= field_bits ? 0 : field_bits - loss;
}

// The loss is rounded up: 1000 draws cost 10 bits, so a field of 128 bits keeps 118.
uint64_t draw_bits(uint64_t field_bits, u128 draws) {
  const uint64_t loss = ceil_log2_u128(draws);
  return loss >= field_bits ? 0 : field_bits - loss;
}

Status check_draw_bits(const ProofConfig& config, const char* label, uint64_t field_bits, u128 draws) {
  // A minimum of zero turns the check off.
  if (config.min_security_bits == 0) return {};
  const uint64_t bits = draw_bits(field_bits, draws);
  if (bits < config.min_security_bits) return ParamError::security_too_low(label, bits, config.min_security_bits);
  return {};
}

}  // namespace morvat
