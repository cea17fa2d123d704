/*
 * Registers a pair of callbacks per ring chiplet variant, one building its definition and one its
 * kernel, so nothing is built until the catalogue's user calls them.
 */
#include "chiplets/ring/ring_entries.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "chiplets/ring/ntt_chiplet.h"
#include "chiplets/ring/ntt_params.h"
#include "chiplets/ring/poly_arith_chiplet.h"
#include "chiplets/ring/ring_kernels.h"

namespace morvat {

namespace {

// Turns an absent definition into a protocol error; the kernel callbacks report failure by
// returning null instead.
Result<ChipletDef> required(std::optional<ChipletDef> def) {
  if (!def) return ProverError::protocol("ring_chiplet", "a ring chiplet definition does not build");
  return std::move(*def);
}

}  // namespace

void add_ntt_entries(ChipletCatalog& catalog) {
  for (const NttParams& p : kNttCatalogParams)
    catalog.add({[p] { return required(ntt_def_factory(p)); },
                 [p](const ColumnHashMap& cells, std::span<const B256> alphas, std::span<const uint64_t> bounds) {
                   return ntt_kernel_factory(p, cells, alphas, bounds);
                 }});
}

void add_poly_arith_entries(ChipletCatalog& catalog) {
  // The copy flag varies fastest, so (k, copy) is entry 2(k - 2) + copy of this group: (4, true)
  // is entry 5, counted from 0.
  for (uint64_t k : {2, 3, 4, 5})
    for (bool copy : {false, true})
      catalog.add({[k, copy] { return required(poly_arith_def_factory(k, copy)); },
                   [k, copy](const ColumnHashMap& cells, std::span<const B256> alphas,
                             std::span<const uint64_t> bounds) {
                     return poly_arith_kernel_factory(k, copy, cells, alphas, bounds);
                   }});
}

}  // namespace morvat
