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

#include "program/chiplet_def.h"
#include "wire/bundle_generated.h"

namespace morvat::test {

flatbuffers::Offset<wire::fb::WireChipletDef> encode_chiplet_def(flatbuffers::FlatBufferBuilder& b,
                                                                  const ChipletDef& def);

// A bundle of format version 9 whose main table has main_rows rows, no
// columns and no roots, carrying `defs` as its chiplet definitions (without
// traces) and log_inv_rate 1.
std::vector<uint8_t> bundle_with_chiplets(std::span<const ChipletDef> defs, uint64_t main_rows = 4);

}  // namespace morvat::test
