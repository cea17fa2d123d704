#pragma once

#include <cstdint>

namespace morvat {

// Where one inline chiplet instance sits inside its owner table.
struct InlineKernelHint {
  uint64_t chiplet_idx;    // into the owner's inline_chiplets
  uint64_t root_offset;    // first owner root the chiplet's roots occupy
  uint64_t column_offset;  // first owner virtual column the chiplet's columns occupy
  friend bool operator==(const InlineKernelHint&, const InlineKernelHint&) = default;
};

}  // namespace morvat
