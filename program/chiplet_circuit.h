#pragma once

// The sealed result of a circuit build (CircuitBuilder::finish) and its
// assembly into a ChipletDef. The circuit owns everything; into_chiplet_def
// reads it and leaves it intact, so one circuit can yield its definition and
// still be inspected (its member definitions, its public input slots).

#include <cstdint>
#include <vector>

#include "platform/result.h"
#include "program/chiplet_def.h"
#include "program/inline_kernel_hint.h"

namespace morvat {

struct ChipletCircuit {
  // The circuit's own table. Its inline_chiplets and inline_chiplet_kernels
  // stay empty; the circuit keeps them below. virtual_column_layout is the
  // expander's layout; the expander is absent when every virtual column is a
  // physical one.
  ChipletDef definition;
  std::vector<ChipletDef> inline_chiplets;
  std::vector<InlineKernelHint> inline_chiplet_kernels;
  // Other tables whose buses were validated together with this circuit's.
  std::vector<ChipletDef> member_defs;
  uint64_t num_public_inputs = 0;

  // The checks of ChipletDef::validate, in its order, plus the tiling check
  // (an expander must cover column_layout exactly: ("chiplet",
  // "virtual_expander does not tile column_layout")) before the width check;
  // then a ChipletDef with copies of the parts, the circuit's inline chiplets
  // and hints, and the effective virtual layout as its virtual_column_layout.
  Result<ChipletDef> into_chiplet_def() const;
};

}  // namespace morvat
