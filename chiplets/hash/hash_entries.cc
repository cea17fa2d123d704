/*
 * Fills the catalogue with the hash chiplets, pairing each definition factory with the kernel
 * factory for the same table.
 */
#include "chiplets/hash/hash_entries.h"

#include <cstdint>

#include "chiplets/hash/keccak_chiplet.h"
#include "chiplets/hash/keccak_kernel.h"
#include "chiplets/hash/sha256_chiplet.h"
#include "chiplets/hash/sha256_kernel.h"

namespace morvat {

void add_keccak_entries(ChipletCatalog& catalog) {
  catalog.add({[] { return keccak_def_factory(); },
               [](const ColumnHashMap& cells, std::span<const B256> alphas, std::span<const uint64_t> bounds) {
                 return std::unique_ptr<InlineKernel>(keccak_kernel_factory(cells, alphas, bounds));
               }});
}

void add_sha256_entries(ChipletCatalog& catalog) {
  // Both lambdas capture r by value, so they stay valid after the loop ends, and the definition
  // and kernel of one entry agree on the rounds per row.
  for (uint64_t r : {1, 2, 4, 8, 16})
    catalog.add({[r] { return sha256_def_factory(r); },
                 [r](const ColumnHashMap& cells, std::span<const B256> alphas, std::span<const uint64_t> bounds) {
                   return std::unique_ptr<InlineKernel>(sha256_kernel_factory(r, cells, alphas, bounds));
                 }});
}

}  // namespace morvat
