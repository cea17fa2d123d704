/*
 * Pairs the definition factory and the kernel factory of each ring entry under a printable name,
 * so that a test can loop over ring_entries() or pick one by index and treat both chiplet kinds
 * alike. The list is a function-local static, so references to its entries and their definitions
 * stay valid between tests.
 */
#pragma once

// The twelve ring-chiplet catalogue entries for the kernel tests, in
// catalogue order (NTT FIPS 203, NTT FIPS 204 with K = 4, 6, 8, then
// PolyArith (2, 0) .. (5, 1)), their definitions built once.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chiplets/ring/ntt_chiplet.h"
#include "chiplets/ring/ntt_params.h"
#include "chiplets/ring/poly_arith_chiplet.h"
#include "chiplets/ring/ring_kernels.h"

namespace morvat::test {

struct RingEntry {
  std::string name;
  std::function<std::optional<ChipletDef>()> make_def;
  std::function<std::unique_ptr<InlineKernel>(const ColumnHashMap&, std::span<const B256>, std::span<const uint64_t>)>
      kernel;
  // Mutable because ring_entries() hands out const entries, yet def() fills this on first use.
  mutable std::optional<ChipletDef> cached;

  // The factory must yield a definition for the entry, since the result is dereferenced without a
  // check.
  const ChipletDef& def() const {
    if (!cached) cached = make_def();
    return *cached;
  }
};

inline const std::vector<RingEntry>& ring_entries() {
  static const std::vector<RingEntry> entries = [] {
    std::vector<RingEntry> out;
    for (const NttParams& p : kNttCatalogParams)
      out.push_back({"ntt q " + std::to_string(p.q()) + " K " + std::to_string(p.mac_outputs),
                     [p] { return ntt_def_factory(p); },
                     [p](const ColumnHashMap& c, std::span<const B256> a, std::span<const uint64_t> b) {
                       return ntt_kernel_factory(p, c, a, b);
                     },
                     std::nullopt});
    // These take indices 4 to 11 with copy varying fastest, so index 5 is K = 2 with copy; tests
    // rely on these positions.
    for (uint64_t k : {2, 3, 4, 5})
      for (bool copy : {false, true})
        out.push_back({"poly_arith K " + std::to_string(k) + (copy ? " copy" : ""),
                       [k, copy] { return poly_arith_def_factory(k, copy); },
                       [k, copy](const ColumnHashMap& c, std::span<const B256> a, std::span<const uint64_t> b) {
                         return poly_arith_kernel_factory(k, copy, c, a, b);
                       },
                       std::nullopt});
    return out;
  }();
  return entries;
}

}  // namespace morvat::test
