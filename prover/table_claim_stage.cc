/*
 * Turns the fixed claim point into the table's claimed values, stage by stage. Sources and masks
 * are evaluated under one set of split weights and moved from plain vectors into wiping lists,
 * while the LogUp helper values are picked out of the round loop's final values. Those helper
 * values are the only ones absorbed here, after the pad has been added. The outer rows come last
 * because they read the claim and helper lists filled before them. An error returns at once and
 * leaves the lists filled so far in the result.
 */
#include "prover/table_claim_stage.h"

#include <algorithm>

#include "commit/mask_seeds.h"
#include "commit/outer/table_outer_rows.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/secure_wipe.h"
#include "table/bit_plane_evals.h"
#include "table/evaluate_sources.h"
#include "table/source_collects.h"

namespace morvat {
namespace {

// Splits pairs into their two members and wipes the pairs.
void split_pairs(std::vector<B256Pair>& pairs, WipingVector<B256>& first, WipingVector<B256>& second) {
  first.clear();
  second.clear();
  first.reserve(pairs.size());
  second.reserve(pairs.size());
  for (const B256Pair& p : pairs) {
    first.push_back(p.first);
    second.push_back(p.second);
  }
  // The pairs sit in an ordinary vector that would free its memory with the values still in it.
  secure_wipe(pairs.data(), pairs.size() * sizeof(B256Pair));
}

// One B128 column source per plane range of the record.
std::vector<PolyVariant> column_slice_sources(const HelperColumns& record) {
  std::vector<PolyVariant> out;
  out.reserve(record.plane_ranges.size());
  for (const auto& [start, end] : record.plane_ranges) {
    // The sources point into the record's planes without copying them, so a range must lie inside
    // and the record must outlive the sources. An empty range, start equal to end, passes.
    if (start > end || end > record.planes.size()) internal_fault("column_slice_sources: a plane range past the cells");
    out.push_back(PolyVariant::column(ColumnType::B128, record.planes.data() + start, end - start));
  }
  return out;
}

}  // namespace

Status run_claim_stage(const ClaimStageInput& in, Transcript& transcript, OneTimePad* pad, TableProverResult& out) {
  const TableProverInput& table = *in.table;
  const TableClaimLayout& layout = *in.layout;
  const SplitEqWeights& weights = *in.weights;

  // Each byte asks for a next-row value or not. The slots also cover masks and helper planes, so
  // the list stops at the claim sources: 5 sources and 9 slots give 5 bytes. With fewer slots than
  // sources the count falls short and evaluate_sources reports it.
  std::vector<uint8_t> claim_bytes(std::min(in.claim_sources.size(), layout.slots.size()));
  for (size_t i = 0; i < claim_bytes.size(); ++i) claim_bytes[i] = static_cast<uint8_t>(layout.slots[i].present);
  {
    Result<std::vector<B256Pair>> pairs = evaluate_sources(in.claim_sources, claim_bytes, weights);
    if (!pairs) return std::move(pairs).error();
    split_pairs(*pairs, out.claim_values, out.claim_next_values);
  }
  {
    std::vector<B256Pair> pairs = collect_source_eval_pairs(in.mask_sources, weights);
    split_pairs(pairs, out.mask_values, out.mask_next_values);
  }
  // The bit-plane mask is the table's last noise column, read from its key
  // without ever being stored; its planes are the bits of B128 cells.
  if (layout.mask_units > layout.zerocheck_masks) {
    // With 1 zerocheck mask and 2 mask units, the bit-plane mask is column 1, which is mask_units
    // - 1.
    if (layout.mask_kind != kUnitFieldB128) return ProverError::invariant("lp19");
    std::vector<B256Pair> pairs =
        bit_plane_evals(*in.cipher, layout.mask_units - 1, table.instance->num_rows, weights);
    split_pairs(pairs, out.bit_plane_values, out.bit_plane_next_values);
  }

  // Taken before the first draw, so helper evaluation k is hidden by the pad value at this cursor
  // plus k.
  out.pad_cursor_before_logup_evals = pad != nullptr ? static_cast<uint32_t>(pad->cursor()) : 0;
  out.logup_evals.reserve(in.logup_h_sources.size());
  out.absorbed_logup_evals.reserve(in.logup_h_sources.size());
  for (uint64_t index : in.logup_h_sources) {
    check_index(index, in.final_values.size());
    const B256& v = in.final_values[index];
    B256 h = v;
    if (pad != nullptr) {
      // A failed draw returns before the count is absorbed, so no part of this batch reaches the
      // transcript.
      Result<B256> e = pad->next();
      if (!e) return std::move(e).error();
      h += *e;
    }
    out.absorbed_logup_evals.push_back(poly_to_tower(h));
    // The unhidden value is kept in polynomial form for the outer rows; only the hidden one is
    // converted to tower form.
    out.logup_evals.push_back(v);
  }
  // The count is absorbed even when it is 0, ahead of the values it announces.
  transcript.absorb_u64("logup_h_count", out.absorbed_logup_evals.size());
  for (const B256& h : out.absorbed_logup_evals) transcript.absorb_element("logup_h_eval", h);

  if (out.logup_record) {
    const std::vector<PolyVariant> planes = column_slice_sources(*out.logup_record);
    std::vector<B256> next = collect_source_evals(planes, weights);
    out.logup_column_values.assign(next.begin(), next.end());
    secure_wipe(next.data(), next.size() * sizeof(B256));
  }

  if (layout.logup_masks > 0) {
    std::array<uint8_t, 32> seed = derive_seed(table.mask_seed->span(), "logup_h", 0);
    const uint8_t kind = layout.logup_mask_kind.value_or(kUnitFieldB128);
    // One buffer serves all the masks in turn; num_vars = 10 makes it 1024 cells.
    WipingVector<B256> column(uint64_t{1} << in.num_vars);
    Status failed;
    for (uint64_t i = 0; i < layout.logup_masks; ++i) {
      // Clears the previous mask, so a cell that the fill does not write cannot carry an old value
      // over.
      std::fill(column.begin(), column.end(), B256::zero());
      if (Status s = fill_mask_column(seed, kind, i, column); !s.ok()) {
        // Leaves the loop instead of returning, so the seed, a plain array, is wiped on failure
        // too.
        failed = std::move(s);
        break;
      }
      const B256Pair p = evaluate_source_pair(PolyVariant::ext_slice(column.data(), column.size()), weights);
      // These lists are appended to without being cleared, unlike those filled by split_pairs, so
      // they must be empty on entry.
      out.logup_mask_values.push_back(p.first);
      out.logup_mask_next_values.push_back(p.second);
    }
    secure_wipe_object(seed);
    if (!failed.ok()) return failed;
  }

  if (pad != nullptr) {
    Result<WipingVector<OuterWire>> rows =
        build_table_outer_rows(*table.ast, table.endpoints, out.helper_slots, table.rank_clocks, out.claim_values,
                               out.claim_next_values, out.logup_evals, *in.bus, out.claim_point);
    if (!rows) return std::move(rows).error();
    out.outer_rows = std::move(rows).value();
  }
  return {};
}

}  // namespace morvat
