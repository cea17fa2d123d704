#pragma once

// The proving pipeline: every phase of a proof in protocol order over one
// transcript. It checks shapes, orders the phases, owns what they hand each
// other, polls the cancel flag between them and wipes the secrets it holds;
// the phases' own work belongs to the services it calls.
//
// Table order: wherever the pipeline walks all tables it takes the chiplet
// tables first, in the order of the program's chiplet definitions, then the
// main table; every per-table list is indexed so (the main table's index is
// the chiplet count).

#include <atomic>
#include <cstdint>
#include <span>

#include "commit/proof_config.h"
#include "platform/result.h"
#include "program/column_trace.h"
#include "program/instance.h"
#include "program/program.h"
#include "program/transcript.h"
#include "wire/proof.h"

namespace morvat {

// The traces a proof is made over: views of the caller's witness.
struct WitnessSet {
  const ColumnTrace& main;
  std::span<const ColumnTrace> chiplets;  // in chiplet-definition order
};

// The transcript holds the driver's opening record. Every error of a called
// operation ends the proof unchanged; everything the pipeline owns is
// released, its secrets wiped, on every way out.
Result<Proof> prove_program(const Program& program, const Instance& instance, const WitnessSet& witnesses,
                            Transcript& transcript, const ProofConfig& config, std::span<const uint8_t, 32> seed,
                            const std::atomic<uint8_t>* cancel);

}  // namespace morvat
