#pragma once

// The catalogue entries of the polynomial-ring chiplets, named by the list of
// built-in chiplets (prover/builtin_chiplets.cc).

#include "program/chiplet_catalog.h"

namespace morvat {

// The four NTT entries, one per parameter set of kNttCatalogParams.
void add_ntt_entries(ChipletCatalog& catalog);

// The eight PolyArith entries: (K, copy) = (2, 0), (2, 1), (3, 0), (3, 1),
// (4, 0), (4, 1), (5, 0), (5, 1).
void add_poly_arith_entries(ChipletCatalog& catalog);

}  // namespace morvat
