/*
 * Proves one table: it masks the LogUp sums, adds mask columns, combines constraints, boundaries
 * and LogUp terms into one zerocheck, runs the sumcheck over it and passes the resulting point to
 * the claim stage. The masked sums enter the transcript before the challenges that must depend on
 * them. A table without bus endpoints takes the same path with empty LogUp inputs. The result is
 * filled step by step and is dropped when a step returns an error.
 */
#include "prover/prove_table.h"

#include <bit>
#include <utility>

#include "bus/logup_constraints.h"
#include "bus/lookup_bus_points.h"
#include "commit/group_commit.h"
#include "commit/mask_cipher.h"
#include "commit/mask_seeds.h"
#include "platform/internal_fault.h"
#include "prover/table_claim_layout.h"
#include "prover/table_claim_stage.h"
#include "table/prove_sumcheck.h"
#include "table/split_eq_weights.h"

namespace morvat {
namespace {

uint32_t cursor_of(const OneTimePad* pad) { return pad != nullptr ? static_cast<uint32_t>(pad->cursor()) : 0; }

}  // namespace

Result<TableProverResult> prove_table(const TableProverInput& input, Transcript& transcript, uint8_t zero_knowledge,
                                      std::span<const PolyVariant> virtual_sources,
                                      std::span<const PolyVariant> claim_sources,
                                      std::optional<HelperColumns> logup_record, const BusChallenges& bus,
                                      const ChipletCatalog& catalogue, const std::atomic<uint8_t>* cancel,
                                      OneTimePad* pad) {
  if (cancel_requested(cancel)) return ProverError::cancelled();
  // A null here is a mistake in the calling code and not a bad witness, so it raises an internal
  // fault instead of returning an error.
  if (input.ast == nullptr || input.instance == nullptr || input.pool == nullptr || input.mask_seed == nullptr)
    internal_fault("prove_table: a table without its definition, instance, pool or seed");
  const TableClaimLayout layout = table_claim_layout(*input.pool, input.table_index);

  TableProverResult out;
  const SkipPlan skip = choose_skip(input.shape);
  out.helper_slots = pair_bus_helpers(input.endpoints, input.shape.degree);
  const uint64_t num_rows = input.instance->num_rows;
  // 1024 rows give 10 variables. Zero has no lowest set bit, so it is mapped to 64 outright,
  // whatever the width of the integer.
  const uint64_t num_vars = num_rows == 0 ? 64 : static_cast<uint64_t>(std::countr_zero(num_rows));

  // The LogUp context: the table's helper columns, its clock columns and its
  // lookup-bus weights, all read by the LogUp terms.
  if (logup_record.has_value() == input.endpoints.empty()) return ProverError::invariant("lp06");
  std::vector<std::vector<B256>> clock_columns;
  LookupWeights lookup_weights;
  if (logup_record) {
    Result<std::vector<std::vector<B256>>> clocks = build_clock_columns(input.endpoints, input.rank_clocks, num_rows);
    if (!clocks) return std::move(clocks).error();
    clock_columns = std::move(clocks).value();
    const LookupBusPoints no_points;
    Result<LookupWeights> w =
        lookup_bus_points(input.endpoints, num_rows, bus.lookup_points != nullptr ? *bus.lookup_points : no_points);
    if (!w) return std::move(w).error();
    lookup_weights = std::move(w).value();
  }

  // Read before the claims are masked. Together with the second reading, taken just ahead of the
  // rounds, it brackets the pad entries used in between.
  out.pad_cursor_at_entry = cursor_of(pad);
  {
    const std::span<const B256> claims =
        logup_record ? std::span<const B256>(logup_record->claims) : std::span<const B256>();
    Result<std::vector<B256>> hidden = mask_claims_with_pad(claims, pad);
    if (!hidden) return std::move(hidden).error();
    out.hidden_logup_claims = std::move(hidden).value();
  }
  // The count goes in first, even when it is zero, so the number of sums is bound along with the
  // sums. The hidden values are absorbed because they are the ones the proof carries.
  transcript.absorb_u64("logup_claim_count", out.hidden_logup_claims.size());
  for (const B256& c : out.hidden_logup_claims) transcript.absorb_element("logup_claim_sum", c);

  const MaskCipher cipher = mask_cipher_from_seed(input.mask_seed->span());
  std::vector<WipingVector<B256>> mask_columns;
  std::vector<PolyVariant> mask_sources;
  mask_columns.reserve(layout.zerocheck_masks);
  for (uint64_t k = 0; k < layout.zerocheck_masks; ++k) {
    Result<WipingVector<B256>> column = next_mask_column(input.mask_seed->span(), layout.mask_kind, k, num_vars);
    if (!column) return std::move(column).error();
    mask_columns.push_back(std::move(column).value());
  }
  // Each source is made from a pointer and a length into mask_columns, so those columns must stay
  // alive and unchanged through the rounds and the claim stage.
  for (const WipingVector<B256>& c : mask_columns) mask_sources.push_back(PolyVariant::ext_slice(c.data(), c.size()));

  // Drawn after the hidden sums are absorbed, so the sums cannot be fitted to alpha or to the
  // point.
  out.alpha = transcript.squeeze_challenge("alpha");
  out.zerocheck_point = draw_zerocheck_point(transcript, num_vars);

  if (virtual_sources.size() != definition_num_columns(input.definition))
    return ProverError::protocol("air", "virtual trace width mismatch");

  const LogUpTableData logup_data{logup_record ? &*logup_record : nullptr, clock_columns, &lookup_weights};
  const LogUpComposition logup{input.endpoints, out.helper_slots, &logup_data, bus.gamma, bus.beta};
  CompositionRequest request;
  request.ast = input.ast;
  request.definition = input.definition;
  request.catalogue = &catalogue;
  request.virtual_sources = virtual_sources;
  request.boundary_constraints = input.boundary_constraints;
  request.public_inputs = input.instance->public_inputs;
  request.mask_sources = mask_sources;
  request.zero_knowledge = zero_knowledge;
  // Null switches the LogUp terms off. Otherwise the request points at locals of this function,
  // which must outlive the composition's use.
  request.logup = logup_record ? &logup : nullptr;
  request.logup_claims = out.hidden_logup_claims;
  request.alpha = out.alpha;
  request.zerocheck_point = out.zerocheck_point;
  request.num_vars = num_vars;
  Result<ZerocheckComposition> composition = build_zerocheck_composition(request);
  if (!composition) return std::move(composition).error();

  out.pad_cursor_before_rounds = cursor_of(pad);
  Result<SumcheckResult> rounds = prove_sumcheck(composition->input, transcript, std::move(composition->kernels),
                                                 cancel, pad, composition->initial_masked_claim, skip);
  if (!rounds) return std::move(rounds).error();
  out.final_val = rounds->final_val;
  out.skip_poly = std::move(rounds->skip_poly);
  out.round_polys = std::move(rounds->round_polys);
  out.sumcheck_point = rounds->challenges;

  Result<SkipWeights> point = finish_skipped_sumcheck(skip, out.sumcheck_point);
  if (!point) return std::move(point).error();
  out.claim_point = std::move(point).value();
  Result<SplitEqWeights> weights = split_eq_weights(out.claim_point);
  if (!weights) return std::move(weights).error();

  // The record moves only now because logup_data points at the local one while the composition is
  // built and the rounds run. The claim stage gets it through out, and the caller later reads it
  // from there.
  out.logup_record = std::move(logup_record);
  ClaimStageInput stage;
  stage.table = &input;
  stage.layout = &layout;
  stage.claim_sources = claim_sources;
  stage.mask_sources = mask_sources;
  stage.cipher = &cipher;
  stage.weights = &*weights;
  stage.num_vars = num_vars;
  stage.logup_h_sources = composition->logup_h_sources;
  stage.final_values = rounds->final_values;
  stage.bus = &bus;
  if (Status s = run_claim_stage(stage, transcript, pad, out); !s.ok()) return std::move(s).error();
  return out;
}

}  // namespace morvat
