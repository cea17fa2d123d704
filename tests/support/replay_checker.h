#pragma once

// A test-only checker of a whole proof, written from the proof protocol: it
// decodes the proof, replays every transcript operation a verifier would
// make over it (the statement from the bundle, the roots, the sumchecks, the
// evaluation batch, the fold and, with zero knowledge, the outer proof) and
// checks what the protocol lets a verifier check without the witness:
//
//   - every challenge the proof repeats (the tables' points) is the one the
//     replay draws;
//   - every sumcheck's rounds: the first value of each round polynomial is
//     recovered from the running claim, the claim is moved by interpolation,
//     and the last claim must be the final value the proof sends; the
//     tables' chains start from their LogUp claims and the evaluation batch's
//     from its claimed values;
//   - the fold: its rounds from the batched master evaluations, its last
//     claim against the final layer, every opening against its root (trace,
//     LogUp helpers, fold layers) and, at every query, the committed leaves
//     folded by the round challenges against the next layer's leaf down to
//     the encoded final layer;
//   - the outer proof (zero knowledge): both openings against their roots,
//     the proximity combination and the quadratic test at every opened
//     column, and the quadratic polynomial's zeros on the data positions.
//
// It does not compute the tables' shapes itself: the fold-pool layout, the
// ring-switch plans and the skip plans come from the library's shape
// functions, which a verifier shares with the prover. Nothing that it checks
// is computed by the prover's phases.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace morvat::testing {

struct ReplayReport {
  std::string failure;  // empty: the proof is accepted

  // What was checked, for tests that want to see the checks ran.
  uint64_t tables = 0;
  uint64_t sumcheck_rounds = 0;      // table, evaluation and fold rounds
  uint64_t merkle_openings = 0;      // fold groups and layers, outer groups
  uint64_t fold_queries = 0;         // queries followed through every layer
  uint64_t outer_columns = 0;        // opened outer columns checked
  bool zero_knowledge = false;

  bool accepted() const { return failure.empty(); }
};

// Checks `proof` against the statement of `bundle` (the bytes handed to
// morvat_prove) under the caller's transcript label.
ReplayReport replay_check(std::span<const uint8_t> bundle, std::span<const uint8_t> transcript_label,
                          std::span<const uint8_t> proof);

}  // namespace morvat::testing
