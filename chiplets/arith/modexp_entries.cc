#include <optional>
#include <utility>

#include "chiplets/arith/arith_entries.h"
#include "chiplets/arith/modexp_chiplet.h"
#include "chiplets/arith/modexp_kernel.h"

namespace morvat {

namespace {

Result<ChipletDef> modexp_definition() {
  std::optional<ChipletDef> def = modexp_def_factory();
  if (!def) return ProverError::protocol("modexp_chiplet", "the Modexp definition does not build");
  return std::move(*def);
}

}  // namespace

void add_modexp_entries(ChipletCatalog& catalog) { catalog.add({modexp_definition, modexp_kernel_factory}); }

}  // namespace morvat
