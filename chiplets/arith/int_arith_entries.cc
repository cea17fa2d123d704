#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "chiplets/arith/arith_entries.h"
#include "chiplets/arith/arithmetic_chiplet.h"
#include "chiplets/arith/int_arith_kernel.h"

namespace morvat {

namespace {

// The fingerprints of the definitions the factories below build, in entry
// order, fixed so that the catalogue is built without running the factories
// (the catalogue test recomputes every one).
constexpr std::array<Digest, 2> kIntArithKeys = {{
    {{0x8a, 0x62, 0x88, 0xe8, 0x18, 0x8e, 0x8b, 0xfc,
      0xc3, 0x12, 0x4b, 0x8e, 0xa3, 0xf8, 0xc4, 0x79,
      0x29, 0x8d, 0xf5, 0x79, 0xd2, 0x78, 0xe9, 0xec,
      0xb8, 0xfc, 0x38, 0xb0, 0x09, 0xb9, 0x78, 0x81}},
    {{0xea, 0x45, 0x83, 0xff, 0x13, 0x16, 0x0e, 0x33,
      0x74, 0x9f, 0x21, 0xc7, 0x17, 0x6a, 0xf5, 0xc8,
      0xb0, 0x6e, 0xed, 0x85, 0xb4, 0x28, 0x34, 0xfd,
      0xa7, 0xbb, 0xb6, 0xbb, 0xcb, 0x36, 0x3f, 0x5e}},
}};

Result<ChipletDef> int_arith_definition(uint64_t bit_width) {
  std::optional<ChipletDef> def = int_arith_def_factory(bit_width);
  if (!def) return ProverError::protocol("arithmetic", "the integer arithmetic definition does not build");
  return std::move(*def);
}

}  // namespace

void add_int_arith_entries(ChipletCatalog& catalog) {
  size_t i = 0;
  for (uint64_t w : {32, 64})
    catalog.add(kIntArithKeys[i++], {[w] { return int_arith_definition(w); },
                 [w](const ColumnHashMap& cells, std::span<const B256> alphas, std::span<const uint64_t> bounds) {
                   return int_arith_kernel_factory(w, cells, alphas, bounds);
                 }});
}

}  // namespace morvat
