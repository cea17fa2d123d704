#pragma once

// The catalogue entries of the arithmetic chiplets, named by the list of
// built-in chiplets (prover/builtin_chiplets.cc).

#include "program/chiplet_catalog.h"

namespace morvat {

// Integer arithmetic, bit_width 32 then 64.
void add_int_arith_entries(ChipletCatalog& catalog);
// Modexp (no parameter).
void add_modexp_entries(ChipletCatalog& catalog);

}  // namespace morvat
