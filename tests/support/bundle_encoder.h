#pragma once

// The program model written back into the bundle's FlatBuffer form, for
// tests that need a definition to travel through the decoder (catalogue
// round trips, whole proofs of built-in chiplets). Field by field the
// inverse of wire/bundle_decoder.cc's reading; the decoder and the
// verifier, not this writer, are what the tests check.

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <span>
#include <vector>

#include "commit/proof_config.h"
#include "program/chiplet_def.h"
#include "program/program.h"
#include "wire/bundle_generated.h"

namespace morvat::test {

flatbuffers::Offset<wire::fb::WireChipletDef> encode_chiplet_def(flatbuffers::FlatBufferBuilder& b,
                                                                  const ChipletDef& def);

// The whole program as a bundle of format version 9 (no traces: the witness
// goes to morvat_prove apart), with the instance's row count and public
// inputs (tower form) and the proof configuration.
std::vector<uint8_t> bundle_of_program(const Program& program, uint64_t num_rows, std::span<const B256> public_inputs,
                                       const ProofConfig& config);

// A bundle of format version 9 whose main table has main_rows rows, no
// columns and no roots, carrying `defs` as its chiplet definitions (without
// traces) and log_inv_rate 1.
std::vector<uint8_t> bundle_with_chiplets(std::span<const ChipletDef> defs, uint64_t main_rows = 4);

}  // namespace morvat::test
