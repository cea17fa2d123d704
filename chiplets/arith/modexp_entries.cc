#include <array>
#include <optional>
#include <utility>

#include "chiplets/arith/arith_entries.h"
#include "chiplets/arith/modexp_chiplet.h"
#include "chiplets/arith/modexp_kernel.h"

namespace morvat {

namespace {

// The fingerprints of the definitions the factories below build, in entry
// order, fixed so that the catalogue is built without running the factories
// (the catalogue test recomputes every one).
constexpr std::array<Digest, 1> kModexpKeys = {{
    {{0xb9, 0xdf, 0x1e, 0xf8, 0xd4, 0x9a, 0x4b, 0x73,
      0x27, 0x56, 0x0b, 0x12, 0xcc, 0x25, 0x10, 0x19,
      0xfa, 0x83, 0x10, 0x06, 0xdd, 0xf7, 0xb5, 0xd7,
      0x55, 0x66, 0xe8, 0xa6, 0xa2, 0x6c, 0x54, 0xbe}},
}};

Result<ChipletDef> modexp_definition() {
  std::optional<ChipletDef> def = modexp_def_factory();
  if (!def) return ProverError::protocol("modexp_chiplet", "the Modexp definition does not build");
  return std::move(*def);
}

}  // namespace

void add_modexp_entries(ChipletCatalog& catalog) { catalog.add(kModexpKeys[0], {modexp_definition, modexp_kernel_factory}); }

}  // namespace morvat
