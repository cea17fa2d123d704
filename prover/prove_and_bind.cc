/*
 * Proves one table and turns its evaluations into hidden claims. Each entry checks the kind of
 * definition and passes on to one shared routine, which runs prove_table, joins its evaluation
 * lists, adds the pad, absorbs the result and copies what later stages need into TableClaims. The
 * transcript and the pad are shared with the caller and advance in place, so the order in which
 * tables are proved matters.
 */
#include "prover/prove_and_bind.h"

#include <variant>

#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/secure_wipe.h"
#include "prover/table_claim_layout.h"

namespace morvat {
namespace {

void append(WipingVector<B256>& to, const WipingVector<B256>& from) { to.insert(to.end(), from.begin(), from.end()); }

// A null pad means no hiding: the claims are then absorbed as they are. An error can return after
// the transcript and the pad have already advanced, so a failed call cannot simply be repeated
// with the same two objects.
Result<TableClaims> prove_and_bind(const TableProverInput& input, Transcript& transcript, uint8_t zero_knowledge,
                                   std::span<const PolyVariant> virtual_sources,
                                   std::span<const PolyVariant> claim_sources,
                                   std::optional<HelperColumns> logup_record, const BusChallenges& bus,
                                   const ChipletCatalog& catalogue, const std::atomic<uint8_t>* cancel,
                                   OneTimePad* pad) {
  Result<TableProverResult> proved = prove_table(input, transcript, zero_knowledge, virtual_sources, claim_sources,
                                                 std::move(logup_record), bus, catalogue, cancel, pad);
  if (!proved) return std::move(proved).error();
  TableClaims out;
  out.result = std::move(proved).value();
  // Refers to the result in its final place, not to proved, whose value has just been moved out.
  const TableProverResult& r = out.result;
  const TableClaimLayout layout = table_claim_layout(*input.pool, input.table_index);
  const uint64_t slots = layout.slots.size();

  // These hold evaluations before the pad is applied, hence vectors that wipe themselves.
  WipingVector<B256> values, next;
  // The two loops must name matching lists in the same order, because values[j] and next[j] have
  // to belong to the same claim slot. The fourth list differs in name: logup_evals pairs with
  // logup_column_values.
  for (const WipingVector<B256>* l : {&r.claim_values, &r.mask_values, &r.bit_plane_values, &r.logup_evals,
                                      &r.logup_mask_values})
    append(values, *l);
  for (const WipingVector<B256>* l : {&r.claim_next_values, &r.mask_next_values, &r.bit_plane_next_values,
                                      &r.logup_column_values, &r.logup_mask_next_values})
    append(next, *l);
  // Both lengths are checked before next is indexed by slot below.
  if (values.size() != slots || next.size() != slots) return ProverError::invariant("lp16");
  // All current-row values come first, then next-row values of the slots that have one. With three
  // slots whose present flags are 1, 0, 1, the result is v0, v1, v2, n0, n2.
  WipingVector<B256> claimed = std::move(values);
  for (uint64_t j = 0; j < slots; ++j)
    if (layout.slots[j].present != 0) claimed.push_back(next[j]);

  // Read before the loop draws from the pad, so it names the entry that hides the first claim:
  // with the cursor at 40, column_base is 40. Without a pad it is 0.
  const uint32_t column_base = pad != nullptr ? static_cast<uint32_t>(pad->cursor()) : 0;
  if (pad != nullptr)
    for (B256& v : claimed) {
      Result<B256> e = pad->next();
      if (!e) return std::move(e).error();
      // Hides the claim in place, each with a pad element of its own; from here on claimed holds
      // the hidden values.
      v += *e;
    }
  // Must follow the hiding loop, so that the transcript is bound to the hidden values that the
  // proof carries.
  transcript.absorb_elements_tower("claimed_val", claimed);

  ProvedTable& p = out.proved;
  p.final_value = r.final_val;
  p.alpha = r.alpha;
  p.zerocheck_point = r.zerocheck_point;
  p.sumcheck_point = r.sumcheck_point;
  // These three are pad cursor positions that prove_table noted at its entry, before the rounds
  // and before the LogUp evaluations. They must come from the result, since the cursor has moved
  // on by now.
  p.logup_sum_base = r.pad_cursor_at_entry;
  p.round_wire_base = r.pad_cursor_before_rounds;
  p.plane_wire_base = r.pad_cursor_before_logup_evals;
  p.column_base = column_base;
  p.logup_sums = r.hidden_logup_claims;
  p.plane_values = r.absorbed_logup_evals;
  p.shape = input.shape;
  // The same elements that were just absorbed, so the outer statement and the transcript agree on
  // them.
  p.claimed_values.assign(claimed.begin(), claimed.end());
  const RingSwitchPlan& plan = input.pool->tables[input.table_index].plan;
  p.packing = table_packing_entries(plan);
  p.next_row_slots = table_next_row_slots(plan);
  p.bus_eval_inputs.assign(input.rank_clocks.begin(), input.rank_clocks.end());
  p.ast = input.ast;
  p.endpoints = input.endpoints;
  p.fixed_columns = input.fixed_columns;
  p.boundary_constraints = input.boundary_constraints;
  p.public_inputs = input.instance->public_inputs;
  out.claim_refs = layout.claim_refs;
  out.claim_slots.assign(layout.slots.begin(), layout.slots.end());
  out.instance = input.instance;
  return out;
}

}  // namespace

Result<TableClaims> prove_main_table(const TableProverInput& input, Transcript& transcript, uint8_t zero_knowledge,
                                     std::span<const PolyVariant> virtual_sources,
                                     std::span<const PolyVariant> claim_sources,
                                     std::optional<HelperColumns> logup_record, const BusChallenges& bus,
                                     const ChipletCatalog& catalogue, const std::atomic<uint8_t>* cancel,
                                     OneTimePad* pad) {
  // A wrong kind is a caller's mistake inside the prover, so it is raised as a fault and not
  // returned as a ProverError.
  if (!std::holds_alternative<const Program*>(input.definition)) internal_fault("prove_main_table: a chiplet table");
  return prove_and_bind(input, transcript, zero_knowledge, virtual_sources, claim_sources, std::move(logup_record),
                        bus, catalogue, cancel, pad);
}

Result<TableClaims> prove_chiplet_table(const TableProverInput& input, Transcript& transcript,
                                        uint8_t zero_knowledge, std::span<const PolyVariant> virtual_sources,
                                        std::span<const PolyVariant> claim_sources,
                                        std::optional<HelperColumns> logup_record, const BusChallenges& bus,
                                        const ChipletCatalog& catalogue, const std::atomic<uint8_t>* cancel,
                                        OneTimePad* pad) {
  if (!std::holds_alternative<const ChipletDef*>(input.definition))
    internal_fault("prove_chiplet_table: the main table");
  return prove_and_bind(input, transcript, zero_knowledge, virtual_sources, claim_sources, std::move(logup_record),
                        bus, catalogue, cancel, pad);
}

}  // namespace morvat
