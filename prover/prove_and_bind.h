#pragma once

// The pipeline's entry to one table's proof: run the table prover, turn its
// evaluations into the table's claimed values (one per claim slot of its
// fold-pool record, then one per next-row slot, in slot order), hide them with
// the pad, absorb them under "claimed_val" (tower form) and hand back what the
// evaluation batch and the outer statement read of the table. The two entries
// differ only in the table definition they accept.
//
// Claim slot j holds, in slot order, the claim sources, the zerocheck mask
// columns, the bit planes, the LogUp helper planes and the LogUp mask columns;
// its next-row value comes from the same lists one row ahead (the helper
// planes' from their next-row evaluation).

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "commit/outer/proved_table.h"
#include "platform/result.h"
#include "prover/prove_table.h"

namespace morvat {

struct TableClaims {
  TableProverResult result;
  // What the outer statement reads of the table; its claimed values are the
  // table's claimed values, hidden, polynomial form (P values, then one per
  // next-row slot), and its column base the pad entry that hides the first.
  ProvedTable proved;
  UnitRefs claim_refs;
  std::vector<PlanNextRowSlot> claim_slots;  // the fold-pool record's
  const Instance* instance = nullptr;
};

// prove_table's arguments, unchanged. Errors: prove_table's; Invariant "lp16"
// when the evaluations are not one per claim slot; ("outer", "one-time pad
// exhausted"). A definition of the other kind is an internal fault.
Result<TableClaims> prove_main_table(const TableProverInput& input, Transcript& transcript, uint8_t zero_knowledge,
                                     std::span<const PolyVariant> virtual_sources,
                                     std::span<const PolyVariant> claim_sources,
                                     std::optional<HelperColumns> logup_record, const BusChallenges& bus,
                                     const ChipletCatalog& catalogue, const std::atomic<uint8_t>* cancel,
                                     OneTimePad* pad);
Result<TableClaims> prove_chiplet_table(const TableProverInput& input, Transcript& transcript,
                                        uint8_t zero_knowledge, std::span<const PolyVariant> virtual_sources,
                                        std::span<const PolyVariant> claim_sources,
                                        std::optional<HelperColumns> logup_record, const BusChallenges& bus,
                                        const ChipletCatalog& catalogue, const std::atomic<uint8_t>* cancel,
                                        OneTimePad* pad);

}  // namespace morvat
