#pragma once

// The program id: a BLAKE3 digest (plain mode) of a canonical encoding of
// everything that fixes the statement proved, under "morvat-program-id-v2".
// The pipeline binds it into the transcript before any commitment; whoever
// checks a proof recomputes it from the same program, so every byte, width,
// order and tag of the encoding is binding. Not encoded: virtual column
// layouts, a chiplet's num_columns and its own inline chiplets and hints, AST
// labels and cell maps, an expander's layout, counts and byte offsets.

#include <span>

#include "platform/blake3_hasher.h"
#include "program/chiplet_def.h"
#include "program/program.h"

namespace morvat {

// The main table's parts come from `program`; the chiplet tables and the
// inline chiplets are the lists given (the pipeline passes the program's own).
Digest compute_program_id(const Program& program, std::span<const ChipletDef> chiplet_defs,
                          std::span<const ChipletDef> inline_chiplets);

}  // namespace morvat
