#include <cstdint>
#include <optional>
#include <utility>

#include "chiplets/arith/arith_entries.h"
#include "chiplets/arith/arithmetic_chiplet.h"
#include "chiplets/arith/int_arith_kernel.h"

namespace morvat {

namespace {

Result<ChipletDef> int_arith_definition(uint64_t bit_width) {
  std::optional<ChipletDef> def = int_arith_def_factory(bit_width);
  if (!def) return ProverError::protocol("arithmetic", "the integer arithmetic definition does not build");
  return std::move(*def);
}

}  // namespace

void add_int_arith_entries(ChipletCatalog& catalog) {
  for (uint64_t w : {32, 64})
    catalog.add({[w] { return int_arith_definition(w); },
                 [w](const ColumnHashMap& cells, std::span<const B256> alphas, std::span<const uint64_t> bounds) {
                   return int_arith_kernel_factory(w, cells, alphas, bounds);
                 }});
}

}  // namespace morvat
