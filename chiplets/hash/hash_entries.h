#pragma once

// The catalogue entries of the hash chiplets, named by the list of built-in
// chiplets (prover/builtin_chiplets.cc).

#include "program/chiplet_catalog.h"

namespace morvat {

// Keccak-f[1600]: one entry.
void add_keccak_entries(ChipletCatalog& catalog);
// SHA-256: one entry per rounds_per_row, 1, 2, 4, 8, 16.
void add_sha256_entries(ChipletCatalog& catalog);

}  // namespace morvat
