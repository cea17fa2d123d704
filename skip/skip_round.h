#pragma once

// The skip round: compiles the lane groups of one width class of a table's
// skipped zerocheck into the `SkipColumnKernel` of that lane field. It reads
// no row of the table; everything that does not depend on the block is done
// here once: which sources need block values and how far each is extended,
// the packing of lane columns into lane groups, the extension plans and the
// selector extensions, the coefficients in the lane field and the lane
// coordinates of every group coefficient.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "field/binary_field.h"
#include "platform/result.h"
#include "program/poly_variant.h"
#include "skip/skip_column_kernel.h"
#include "skip/skip_plan.h"

namespace morvat {

// How the lane kernels read one source.
struct SkipSourceClass {
  static constexpr int64_t kGeneral = -1;       // B256 data: only the row kernel reads it
  static constexpr int64_t kColumn = 0;         // a typed cell, `width` bits
  static constexpr int64_t kPackedBit = 1;      // one coordinate of a packed cell
  static constexpr int64_t kLastRow = 2;        // 0 on row `index`, else 1
  static constexpr int64_t kRowIndicator = 3;   // 1 on row `index`, else 0
  static constexpr int64_t kCombination = 4;    // a linear combination of lane-readable parts
  int64_t kind = kGeneral;
  uint64_t index = 0;
  uint64_t width = 0;
  friend bool operator==(const SkipSourceClass&, const SkipSourceClass&) = default;
};

// One term handed to a lane kernel: its factors without the eq source, and
// its coefficient divided by the group's (none when the quotient is one).
struct SkipLaneTerm {
  std::optional<B256> coef;
  uint64_t term = 0;
  std::vector<uint64_t> factors;
};

// Terms that share one B256 factor, applied through lane coordinates.
struct SkipLaneGroup {
  B256 coef;
  uint64_t width = 1;
  std::vector<SkipLaneTerm> terms;
  std::optional<uint64_t> degree;  // none: the plan's d
};

// The kernel of lane field L (B16, B32, B64 or B128) for `groups`. Errors: a
// plan whose block holds fewer than W lanes, a needed source the lanes cannot
// read, or a coefficient outside L ("skip", "sn02"); k past L's largest, no
// Cantor basis of L of dimension k, no extension plan, or d <= 1 ("skip",
// "ss06"); the lane domain's errors unchanged. A factor past the source list
// is an internal fault.
template <class L>
Result<std::unique_ptr<SkipColumnKernel<L>>> skip_round(std::span<const PolyVariant> sources, const SkipPlan& plan,
                                                        std::span<const SkipSourceClass> classes,
                                                        std::span<const SkipLaneGroup> groups);

}  // namespace morvat
