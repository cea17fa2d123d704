// The list of built-in chiplets behind ChipletCatalog::builtin. It sits above
// the chiplets (which program/ may not include) and is reached from the
// pipeline by name, so a static link keeps every chiplet it names.

#include <memory>

#include "chiplets/arith/arith_entries.h"
#include "chiplets/hash/hash_entries.h"
#include "chiplets/ring/ring_entries.h"
#include "program/chiplet_catalog.h"

namespace morvat {

namespace {

// Each built-in chiplet family adds its entries here, one line a family, in
// catalogue order: Keccak-f[1600] (entry 1), integer arithmetic (2, 3),
// Modexp (4), NTT (5 to 8), PolyArith (9 to 16), SHA-256 (17 to 21). The
// family's function, beside the chiplet, holds one catalog.add(...) line per
// entry.
void add_builtin_chiplets(ChipletCatalog& catalog) {
  add_keccak_entries(catalog);
  add_int_arith_entries(catalog);
  add_modexp_entries(catalog);
  add_ntt_entries(catalog);
  add_poly_arith_entries(catalog);
  add_sha256_entries(catalog);
}

}  // namespace

const ChipletCatalog& ChipletCatalog::builtin() {
  // Built once, on first use; never destroyed, so that no exit-time
  // destructor races a proof still running on the pool.
  static const ChipletCatalog* const catalog = [] {
    auto c = std::make_unique<ChipletCatalog>();
    add_builtin_chiplets(*c);
    return c.release();
  }();
  return *catalog;
}

}  // namespace morvat
