#pragma once

// A lane's switch from its row rounds to its slot rounds, and the opening
// tables of finished lanes. When a kind-0 lane's last row variable is bound,
// the pool polynomial's own rows are read from its unit stream and summed
// against the row challenges (the polynomial's value at every slot), and the
// items' values at the row challenges, through the lane's slot weights, give
// one weight per slot; the new product must reproduce the lane's running sum,
// a self-check of the prover (Invariant "ev12" otherwise). The companion
// lanes of its range switch at the same moment with its items. After its slot
// rounds a lane is finished and holds its polynomial's master evaluation.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "commit/mask_stream.h"
#include "field/binary_field.h"
#include "platform/result.h"
#include "platform/wiping_vector.h"
#include "table/eval_lanes.h"

namespace morvat {

// eq_hi, the eq table of a switch's high row challenges, as the product of
// two tables: entry e = low[e mod |low|] top[e / |low|] (|low| a power of
// two), with low's B64 split (or none). When low covers one chunk of the row
// sums, each chunk takes low alone and scales its sums once by its top entry,
// and no table of the polynomial's length is made.
struct SplitRowEq {
  std::vector<B256> low, top;
  std::vector<std::array<uint64_t, 4>> low_split;
};

// The factors of eq_hi over `challenges` for row sums of residue count 2^h:
// low over the first challenges, as many as one chunk's rows reach, top over
// the rest; low_split left empty.
SplitRowEq split_row_eq(std::span<const B256> challenges, uint64_t h);

// The 2^h row sums of one slot: acc[x mod 2^h] += row x of the slot times
// eq_hi[x >> h] over the polynomial's rows (zeros for a slot without a unit);
// the stream's read errors pass on. 2^h above 16 is an internal fault, and
// so is an eq_hi too short for the rows. With low's split (by
// `b64_split_weights`) and a stream of B64 lanes, the rows' products are
// taken in B64 and lifted once a residue.
Result<WipingVector<B256>> slot_row_sums(const MaskStream& stream, uint64_t slot, const SplitRowEq& eq, uint64_t h);

// A table's entries (eq_hi's low factor) with each half written as e(u0) +
// x e(u1) over the lifted B64 field, for the B64 form of `slot_row_sums`;
// empty when the stream's lanes are not B64 or the kernel level has no
// carry-less products.
std::vector<std::array<uint64_t, 4>> b64_split_weights(const MaskStream& stream, std::span<const B256> eq_hi);

// The lane after a switch: its kind (Slots or Finished), the sum of its
// product, its slot row sums and its item (Slots) or final values (Finished).
struct SwitchResult {
  uint64_t kind = EvalLane::Slots;
  B256 sum;
  std::vector<WipingVector<B256>> slot_row_sums;
  EvalItem item;
  B256 final0, final1;
};

// The high-row eq table of a switch in two factors and their B64 split (made
// when a stream of B64 lanes first asks for it), kept for the lanes of one
// range, which bind the same challenges.
struct SwitchEqCache {
  uint64_t first = 0, end = 0, h = 0;
  bool made = false, split_made = false;
  SplitRowEq eq;
};

// The switch of one lane at challenge count j, with the items' keys and
// values (a[0], b[0]) of the range's first lane; `cache` (optional) keeps the
// high-row eq table for the next lane of the range.
Result<SwitchResult> switch_lane_to_slots(const EvalLane& lane, const MaskStream& stream, std::span<const EvalKey> keys,
                                          std::span<const std::pair<B256, B256>> item_values,
                                          std::span<const B256> challenges, uint64_t j,
                                          SwitchEqCache* cache = nullptr);

// A lane without companions switches when j = s + k; a Slots lane finishes
// when j = s + u.
Status advance_lane(EvalLane& lane, const MaskStream& stream, std::span<const B256> challenges, uint64_t j);

// Every kind-0 lane with companions at j = s + k switches with its companions.
Status switch_companion_lanes(std::vector<EvalLane>& lanes, std::span<const MaskStream* const> streams,
                              std::span<const B256> challenges, uint64_t j);

// A finished lane's 2^D values, D = R2 - s: its polynomial over its first h
// row variables and first D - h slot variables, the others bound to the
// challenges. Invariant "ev13" for a lane not finished.
Result<std::vector<B256>> lane_opening_table(const EvalLane& lane, std::span<const B256> challenges,
                                             uint64_t second_rounds);

}  // namespace morvat
