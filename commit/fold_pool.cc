/*
 * Lays out a proof's polynomials by building candidates and keeping the smallest. FoldPool::layout
 * first builds a base candidate with one run per table, then tries targets one and two variables
 * lower, for which split_runs cuts the tables that are too large. fold_pool_candidate turns any
 * such set of runs into unit specs, settles their noise columns and derives the parameters. The
 * winner's unit indices then drive the last step, which gives every claim slot its unit, column
 * and layer, so the order in which units are appended must stay the same throughout.
 */
#include "commit/fold_pool.h"

#include <algorithm>
#include <limits>

#include "platform/internal_fault.h"

namespace morvat {
namespace {

constexpr uint64_t kSat = std::numeric_limits<uint64_t>::max();

// Sizes saturate instead of wrapping, so an oversized layout compares as huge and cannot win as a
// small one.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kSat - b ? kSat : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > kSat ? kSat : static_cast<uint64_t>(p);
}
uint64_t pow2_sat(uint64_t k) { return k >= 64 ? kSat : uint64_t{1} << k; }
// ceil(x / 2^k). The remainder is tested apart because adding 2^k - 1 first could overflow: x = 9,
// k = 2 gives 2 + 1 = 3. From k = 64 on the shift would be undefined, and any non-zero x is below
// one full unit, hence 1.
uint64_t ceil_div_pow2(uint64_t x, uint64_t k) {
  if (k >= 64) return x == 0 ? 0 : 1;
  return (x >> k) + ((x & ((uint64_t{1} << k) - 1)) != 0);
}
// ceil(log2(columns)), 0 below two columns.
uint64_t log_columns_of(uint64_t columns) { return columns < 2 ? 0 : ceil_log2_u64(columns); }

// The widest class among the columns decides for the whole table, so one B128 column makes all its
// trace units class 2. Indices that only one of the two vectors has are ignored.
uint8_t value_class(const RingSwitchPlan& plan) {
  uint8_t c = 0;
  const size_t q = std::min(plan.column_layout.size(), plan.column_types.size());
  for (size_t i = 0; i < q; ++i) {
    if (plan.column_types[i] == ColumnType::B128) c = std::max<uint8_t>(c, 2);
    if (plan.column_types[i] == ColumnType::B64) c = std::max<uint8_t>(c, 1);
  }
  return c;
}

using Run = std::pair<uint64_t, uint64_t>;

// specs, widths and extra run in parallel, one entry per unit before the masks. Trace units come
// first, so trace_runs is indexed by the same unit number; further and helper are indexed by
// table.
struct Candidate {
  FoldParams params;
  std::vector<FoldUnitSpec> specs;
  std::vector<uint64_t> widths;  // columns each unit's table brings (run width, or H + O)
  std::vector<uint64_t> extra;
  std::vector<TraceRun> trace_runs;
  std::vector<Run> further;  // per table: its further run units [begin, end)
  std::vector<std::optional<uint64_t>> helper;
};

Result<Candidate> fold_pool_candidate(std::span<const FoldTableInput> tables,
                                      std::span<const std::vector<Run>> runs, const ProofConfig& config) {
  Candidate c;
  const size_t n = tables.size();
  c.further.resize(n);
  c.helper.resize(n);
  for (size_t t = 0; t < n; ++t) {
    if (runs[t].empty()) return ProverError::protocol("fold_pool", "table without a main run");
    const auto [start, end] = runs[t][0];
    c.specs.push_back({tables[t].num_vars, 0, tables[t].plan.noise_columns, UnitKind::Trace, value_class(tables[t].plan)});
    c.widths.push_back(end < start ? 0 : end - start);
    c.trace_runs.push_back({t, start, end});
  }
  // A pass of its own, after all main runs, keeps unit t the main unit of table t. A table with a
  // single run gets an empty range here.
  for (size_t t = 0; t < n; ++t) {
    c.further[t].first = c.specs.size();
    for (size_t r = 1; r < runs[t].size(); ++r) {
      const auto [start, end] = runs[t][r];
      c.specs.push_back({tables[t].num_vars, 0, 0, UnitKind::Trace, value_class(tables[t].plan)});
      c.widths.push_back(end < start ? 0 : end - start);
      c.trace_runs.push_back({t, start, end});
    }
    c.further[t].second = c.specs.size();
  }
  for (size_t t = 0; t < n; ++t) {
    const RingSwitchPlan& p = tables[t].plan;
    if (p.helper_polys == 0) continue;
    c.helper[t] = c.specs.size();
    c.specs.push_back({tables[t].num_vars, 0, p.helper_noise_columns, UnitKind::Helper, 2});
    c.widths.push_back(p.helper_polys + p.helper_noise_columns);
  }
  // Noise fixpoint: a unit's columns grow by the noise it lacks, which can
  // change the largest unit and so every unit's need.
  const std::vector<uint64_t> own_noise = [&] {
    std::vector<uint64_t> v;
    for (const FoldUnitSpec& s : c.specs) v.push_back(s.noise_columns);
    return v;
  }();
  c.extra.assign(c.specs.size(), 0);
  // Each pass derives the need from the current column counts, and extra only grows. Example: a
  // run of 3 columns with 1 noise column and 4 rows that needs 9 noise cells wants 3 noise
  // columns, so extra becomes 2; its 5 columns then take 3 column variables instead of 2, which
  // may raise the need of other units. Only a pass without growth has specs that match their
  // noise.
  for (;;) {
    for (size_t u = 0; u < c.specs.size(); ++u) {
      c.specs[u].log_columns = log_columns_of(sat_add(c.extra[u], c.widths[u]));
      c.specs[u].noise_columns = sat_add(c.extra[u], own_noise[u]);
    }
    Result<std::vector<uint64_t>> cells = unit_noise_cells(config, c.specs);
    if (!cells) return std::move(cells).error();
    bool changed = false;
    for (size_t u = 0; u < c.specs.size(); ++u) {
      const uint64_t need = ceil_div_pow2((*cells)[u], c.specs[u].log_rows);
      const uint64_t want = need > own_noise[u] ? need - own_noise[u] : 0;
      if (want > c.extra[u]) {
        c.extra[u] = want;
        changed = true;
      }
    }
    if (!changed) break;
  }
  Result<FoldParams> params = fold_group_params(config, c.specs);
  if (!params) return std::move(params).error();
  c.params = std::move(params).value();
  return c;
}

// The runs of one table for a target, or none when the table cannot reach it.
std::optional<std::vector<Run>> split_runs(const FoldTableInput& table, uint64_t target, const ProofConfig& config) {
  const uint64_t nv = table.num_vars, b = config.fold_arity_log, q = config.num_queries;
  const uint64_t k = table.plan.packed_units.size(), noise = table.plan.noise_columns;
  // Tested in this order so that neither unsigned subtraction wraps; past it both shifts below
  // have non-negative counts.
  if (target < b || target - b < nv) return std::nullopt;
  // The main run may fill a unit of `target` variables. A further run is limited to target - b,
  // the size a unit is padded up to anyway when the largest has `target`. Without zero knowledge,
  // nv = 7, b = 3 and target = 12 give 32 and 4 columns.
  const uint64_t cq = uint64_t{1} << (target - nv);
  uint64_t ar = cq;
  uint64_t cu = uint64_t{1} << (target - b - nv);
  if (config.zero_knowledge) {
    // Noise columns take room from the data. With q = 100, b = 3, nv = 7, target = 12 and 2 own
    // noise columns: 102 * 8 + 1 = 817 cells need 7 columns, so 5 are extra and the main run keeps
    // 32 - 5 = 27.
    const uint64_t cells = sat_add(sat_mul(sat_add(q, 2), pow2_sat(b)), 1);
    const uint64_t need = ceil_div_pow2(cells, nv);
    const uint64_t extra = need > noise ? need - noise : 0;
    if (cq < extra) return std::nullopt;
    ar = cq - extra;
    // The main unit is credited with all of the table's own noise columns, so its run must have
    // room for them.
    if (ar < noise) return std::nullopt;
    const uint64_t cv = ceil_div_pow2(sat_add(q, 3), nv);
    // Strict, so that cu stays at least 1: a further run needs a data column, and the loop below
    // would not advance on a zero step. In the example cv = 1 leaves 3 of 4 columns.
    if (cu <= cv) return std::nullopt;
    cu -= cv;
  } else if (cq < noise) {
    return std::nullopt;
  }
  std::vector<Run> runs = {{0, std::min(k, ar)}};
  // With 33 packed columns the example gives the runs 0..27, 27..30 and 30..33. A table no wider
  // than ar gets no further run.
  for (uint64_t s = ar; s < k; s += cu) runs.push_back({s, std::min(k, s + cu)});
  return runs;
}

// Counts elements, not bytes: units of 10 and 7 variables give 1024 + 128 = 1152 whatever their
// fields.
uint64_t committed_size(const FoldParams& p) {
  uint64_t total = 0;
  for (const FoldUnit& u : p.units) total = sat_add(total, pow2_sat(u.vars));
  return total;
}

}  // namespace

std::optional<TraceRun> trace_piece_at(const FoldPool& pool, uint64_t i) {
  if (i >= pool.trace_runs.size()) return std::nullopt;
  return pool.trace_runs[i];
}

// The pointer refers into params.groups and is valid only as long as that vector's elements stay
// in place.
const FoldGroup* FoldPool::find_group(uint8_t kind) const {
  for (const FoldGroup& g : params.groups)
    if (g.skip == 0 && g.kind == kind) return &g;
  return nullptr;
}

Result<const FoldGroup*> FoldPool::round_group(uint64_t j) const {
  for (const FoldGroup& g : params.groups)
    if (g.skip != 0 && g.round == j) return &g;
  return ProverError::invariant("fo09");
}

Result<FoldPool> FoldPool::layout(std::vector<FoldTableInput> tables, const ProofConfig& config) {
  for (const FoldTableInput& t : tables)
    if (t.num_vars + config.log_inv_rate >= 64) return ParamError::codeword_index(t.num_vars, config.log_inv_rate);
  if (config.zero_knowledge) {
    for (FoldTableInput& t : tables) {
      const RingSwitchPlan& own = t.plan;
      // Built aside because `own` refers to the plan being replaced. Run splitting and claim slots
      // below both work on the rebuilt plan's columns.
      Result<RingSwitchPlan> packed = RingSwitchPlan::build(own.column_layout, own.expander_entries, own.zk,
                                                            own.helper_polys, own.cell_marks, true);
      if (!packed) return std::move(packed).error();
      t.plan = std::move(packed).value();
    }
  }

  // Candidates are judged on size alone; the soundness check is the last step.
  ProofConfig lenient = config;
  lenient.min_security_bits = 0;
  const size_t n = tables.size();
  std::vector<std::vector<Run>> base_runs(n);
  for (size_t t = 0; t < n; ++t) base_runs[t] = {{0, tables[t].plan.packed_units.size()}};
  Result<Candidate> base = fold_pool_candidate(tables, base_runs, lenient);
  if (!base) return std::move(base).error();
  const uint64_t e0 = base->params.max_vars;
  const std::vector<FoldUnitSpec> base_specs = base->specs;
  const std::vector<std::optional<uint64_t>> base_helper = base->helper;
  // Leaves out the padding that FoldUnit::vars includes, so a small unit is not mistaken for one
  // above the target.
  auto base_vars = [&](uint64_t u) { return base_specs[u].log_rows + base_specs[u].log_columns; };

  Candidate best = std::move(base).value();
  uint64_t best_size = committed_size(best.params);
  for (uint64_t drop = 1; drop <= 2 && drop <= e0; ++drop) {
    const uint64_t target = e0 - drop;
    bool possible = true;
    // Helper units are never split, so one above the target rules the target out.
    for (size_t t = 0; t < n && possible; ++t)
      if (base_helper[t] && base_vars(*base_helper[t]) > target) possible = false;
    // The first trace unit of table t is unit t in every candidate.
    std::vector<std::vector<Run>> runs(n);
    for (size_t t = 0; t < n && possible; ++t) {
      if (base_vars(t) <= target) {
        runs[t] = base_runs[t];
        continue;
      }
      if (target < config.fold_arity_log) {
        possible = false;
        break;
      }
      std::optional<std::vector<Run>> split = split_runs(tables[t], target, config);
      if (!split) {
        possible = false;
        break;
      }
      runs[t] = std::move(*split);
    }
    if (!possible) continue;
    Result<Candidate> cand = fold_pool_candidate(tables, runs, lenient);
    if (!cand) return std::move(cand).error();
    const uint64_t size = committed_size(cand->params);
    // Settled noise or another unit can leave the largest unit off the target, and such a
    // candidate is dropped. On equal size the earlier one stays, the base first.
    if (cand->params.max_vars == target && size < best_size) {
      best = std::move(cand).value();
      best_size = size;
    }
  }

  // Only the winner meets the real security minimum; if it fails, the error is returned and no
  // other candidate is tried.
  Result<FoldParams> params = fold_group_params(config, best.specs);
  if (!params) return std::move(params).error();

  FoldPool pool;
  pool.params = std::move(params).value();
  pool.trace_runs = best.trace_runs;
  pool.extra_noise = best.extra;

  // Claim slots: occurrences per (unit, column) become claim layers.
  const size_t units_before_masks = best.specs.size();
  std::vector<std::vector<uint64_t>> counters(units_before_masks);
  for (size_t u = 0; u < units_before_masks; ++u) counters[u].assign(sat_add(best.extra[u], best.widths[u]), 0);
  std::vector<uint64_t> layers(units_before_masks, 0);
  for (size_t t = 0; t < n; ++t) {
    TableFold tf;
    tf.helper = best.helper[t];
    tf.num_vars = tables[t].num_vars;
    tf.table = t;
    tf.extra_begin = best.further[t].first;
    tf.extra_end = best.further[t].second;
    std::vector<uint64_t> own_units = {t};
    for (uint64_t u = tf.extra_begin; u < tf.extra_end; ++u) own_units.push_back(u);
    for (const PlanClaimSlot& ps : tables[t].plan.claim_slots) {
      ClaimSlot slot;
      uint64_t unit = 0, column = 0;
      if (ps.tag == PlanClaimSlot::kHelper) {
        if (!tf.helper) return ProverError::protocol("fold_pool", "helper unit without a helper polynomial");
        unit = *tf.helper;
        // Extra noise columns come ahead of the unit's own, so every claimed column moves up by
        // their count.
        column = ps.value + best.extra[unit];
      } else if (ps.tag == PlanClaimSlot::kPackedColumn) {
        const uint64_t c = ps.value;
        bool found = false;
        for (uint64_t u : own_units) {
          const TraceRun& r = best.trace_runs[u];
          if (r.start <= c && c < r.end) {
            unit = u;
            // With one extra noise column, packed column 29 in the run 27..30 is column 29 + 1 -
            // 27 = 3 of its unit.
            column = c + best.extra[u] - r.start;
            found = true;
            break;
          }
        }
        if (!found) return ProverError::protocol("fold_pool", "trace unit outside its table's runs");
      } else {
        // Pushed although absent, to keep slots aligned with the plan's claim slots.
        tf.slots.push_back(slot);  // a whole copy of a shared packed column: no claim of its own
        continue;
      }
      check_index(column, counters[unit].size());
      slot.present = 1;
      slot.unit = unit;
      slot.column = column;
      // Repeated claims on one column take successive layers, while different columns share a
      // layer: claims on columns 4, 4, 6 get layers 0, 1, 0, and the unit uses two.
      slot.layer = counters[unit][column]++;
      layers[unit] = std::max(layers[unit], slot.layer + 1);
      tf.slots.push_back(slot);
    }
    // Moved only now, since the loop above still reads the plan's claim slots.
    tf.plan = std::move(tables[t].plan);
    pool.tables.push_back(std::move(tf));
  }
  // Prefix sums turn layers local to a unit into global ones, which needs every table's counts
  // first. Counts 2, 0, 3 give starts 0, 2, 2 and a total of 5, so local layer 1 of unit 2 becomes
  // layer 3.
  std::vector<uint64_t> first(units_before_masks + 1, 0);
  for (size_t u = 0; u < units_before_masks; ++u) first[u + 1] = first[u] + layers[u];
  pool.claim_layer_count = first[units_before_masks];
  for (TableFold& tf : pool.tables)
    for (ClaimSlot& s : tf.slots)
      if (s.present) s.layer += first[s.unit];
  // Mask units count here too, and vars includes the padding, so this can exceed a unit's
  // log_columns.
  for (const FoldUnit& u : pool.params.units) pool.block_challenges = std::max(pool.block_challenges, u.vars - u.log_rows);
  return pool;
}

}  // namespace morvat
