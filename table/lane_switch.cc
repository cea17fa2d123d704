/*
 * Moves evaluation lanes from their row rounds to their slot rounds once the row challenges are
 * drawn, and closes them after the last slot round. A switch reads the lane's mask stream, weights
 * its rows by the eq table of the row challenges, and reduces each slot to a few row sums and then
 * to one value. The dot product of these values with the slot weights must match the running sum
 * before a lane is changed. The row sums stay in the lane, because the opening table is built from
 * them once it has finished.
 */
#include "table/lane_switch.h"

#include <algorithm>
#include <atomic>
#include <variant>

#include "field/b256_dot.h"
#include "field/dispatch.h"
#include "platform/internal_fault.h"
#include "program/poly_variant.h"
#include "platform/parallel.h"
#include "platform/secure_wipe.h"
#include "table/internal/eval_eq.h"
#include "table/internal/eval_weights_kernels.h"

namespace morvat {
namespace {

// Rows handled by one task, and the size of its stack buffers. It has to be a power of two of at
// least 16, since split_row_eq subtracts h, up to 4, from its trailing zero count.
constexpr uint64_t kRowChunk = 1024;

// Takes entry 0 of both tables of each item, the value left once folding is done; an empty table
// is an internal fault.
std::vector<std::pair<B256, B256>> item_values(const EvalLane& lane) {
  std::vector<std::pair<B256, B256>> out;
  for (const EvalItem& item : lane.items) {
    if (item.a.empty() || item.b.empty()) internal_fault("lane item folded to nothing");
    out.emplace_back(item.a[0], item.b[0]);
  }
  return out;
}

// Leaves running_sum untouched, so a caller whose lane gets a new sum sets it from the result
// first.
void take(EvalLane& lane, SwitchResult&& r) {
  lane.kind = r.kind;
  lane.slot_row_sums = std::move(r.slot_row_sums);
  lane.items.clear();
  if (r.kind == EvalLane::Slots) {
    lane.items.push_back(std::move(r.item));
  } else {
    lane.final0 = r.final0;
    lane.final1 = r.final1;
  }
}

std::span<const B256> challenge_range(std::span<const B256> challenges, uint64_t first, uint64_t end) {
  if (first > end || end > challenges.size()) internal_fault("lane switch: challenges past those drawn");
  return challenges.subspan(first, end - first);
}

}  // namespace

// An empty result means the B64 kernels do not apply; slot_row_sums recognises it by comparing its
// size with the low table's.
std::vector<std::array<uint64_t, 4>> b64_split_weights(const MaskStream& stream, std::span<const B256> eq_hi) {
  std::vector<std::array<uint64_t, 4>> out;
  if (stream.field() != kFieldB64 || kernel_level() == KernelLevel::Portable) return out;
  out.resize(eq_hi.size());
  par::for_each_chunk(eq_hi.size(), kRowChunk, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) out[i] = detail::split_over_b64(eq_hi[i]);
  });
  return out;
}

// Returns 2^h sums for one slot: out[m] adds eq[x >> h] * cell(x) over the rows x with x mod 2^h =
// m, where eq[e] = low[e & low_mask] * top[e >> low_bits]. Chunks are summed in parallel into
// separate partials and added at the end; a failed read fails the whole call.
Result<WipingVector<B256>> slot_row_sums(const MaskStream& stream, uint64_t slot, const SplitRowEq& eq, uint64_t h) {
  if (h > 4) internal_fault("slot row sums of more than 16 rows");
  const std::span<const B256> low = eq.low, top = eq.top;
  const std::span<const std::array<uint64_t, 4>> low_split = eq.low_split;
  const uint64_t width = uint64_t{1} << h;
  WipingVector<B256> out(width);
  const auto columns = stream.columns();
  if (slot >= columns.size() || std::holds_alternative<StreamColumn::Zero>(columns[slot].source)) return out;
  if (low.empty() || (low.size() & (low.size() - 1)) != 0) internal_fault("slot row sums: eq factor not a power of two");
  const uint64_t rows = uint64_t{1} << stream.log_rows();
  const uint64_t chunks = (rows + kRowChunk - 1) / kRowChunk;
  std::vector<WipingVector<B256>> partial(chunks);
  const KernelLevel level = kernel_level();
  const uint64_t low_mask = low.size() - 1;
  const uint64_t low_bits = static_cast<uint64_t>(__builtin_ctzll(low.size()));
  const bool b64_level = stream.field() == kFieldB64 && level != KernelLevel::Portable &&
                         low_split.size() == low.size() && std::min(kRowChunk, rows) % width == 0;
  Status status = par::try_for_each_index(chunks, [&](size_t k) -> Status {
    const uint64_t r0 = k * kRowChunk;
    const size_t n = static_cast<size_t>(std::min(kRowChunk, rows - r0));
    // eq_hi's entries e0 .. e1 of the chunk: one top entry, a run of low.
    const uint64_t e0 = r0 >> h, e1 = (r0 + n - 1) >> h;
    // With h = 2 and 256 low entries, chunk 1 covers rows 1024 .. 2047, so e0 = 256 and e1 = 511:
    // both have top index 1, and at = 0. The top weight is then constant over the chunk and is
    // multiplied in once, after summing.
    const bool one_top = (e0 >> low_bits) == (e1 >> low_bits) && (e0 >> low_bits) < top.size();
    const uint64_t at = e0 & low_mask;
    const B256 scale = one_top ? top[e0 >> low_bits] : B256::one();
    if (b64_level && one_top) {
      // Sum over the rows of lane x (u0 + x u1) per half in B64, products
      // added unreduced per residue, then one lift a residue.
      alignas(64) uint64_t lanes[kRowChunk];
      // Four accumulators for each of up to 16 residues, hence the cap of 4 on h. The AVX2 kernel
      // uses aligned loads on them.
      alignas(64) B128 acc[4 * 16] = {};
      Status s = stream.read_column_b64(slot, r0, {lanes, n});
      if (s.ok()) {
        (level >= KernelLevel::Avx2 ? detail::b64_weighted_avx2 : detail::b64_weighted_pclmul)(
            lanes, n, low_split.data() + at, static_cast<unsigned>(h), acc);
        partial[k].resize(width);
        for (uint64_t m = 0; m < width; ++m) partial[k][m] = detail::lift_b64_sums(acc + 4 * m) * scale;
      }
      // Reached after a failed read too, when the buffer may already hold part of the column.
      secure_wipe(lanes, sizeof lanes);
      secure_wipe(acc, sizeof acc);
      return s;
    }
    alignas(64) B128 cells[kRowChunk];
    Status s = stream.read_unit_rows_b128(slot, r0, {cells, n});
    if (s.ok()) {
      partial[k].assign(width, B256::zero());
      B256* acc = partial[k].data();
      if (n % width == 0 && one_top) {
        // acc[m] is the sum over the chunk's rows x = m mod 2^h of
        // eq_hi[x >> h] cell(x): the rows of each residue gathered, then one
        // dot product against the run of low they meet, scaled by the top
        // entry.
        alignas(64) B128 strided[kRowChunk];
        const size_t per = n / width;
        // With n = 1024 and h = 2, per = 256; cell 6 has residue 2 and position 1, so it lands at
        // 2 * 256 + 1 = 513.
        for (size_t c = 0; c < n; ++c) strided[(c & (width - 1)) * per + (c >> h)] = cells[c];
        for (uint64_t m = 0; m < width; ++m) acc[m] += dot_b128_b256(strided + m * per, low.data() + at, per) * scale;
        secure_wipe(strided, sizeof strided);
      } else {
        // General form, for a chunk with fewer rows than residues or spanning several top entries:
        // the weight is formed per cell, and the cell multiplies its two halves separately.
        for (size_t c = 0; c < n; ++c) {
          const uint64_t x = r0 + c;
          const uint64_t e = x >> h;
          check_index(e >> low_bits, top.size());
          const B256 w = low[e & low_mask] * top[e >> low_bits];
          acc[x & (width - 1)] += B256{cells[c] * w.c0, cells[c] * w.c1};
        }
      }
    }
    secure_wipe(cells, sizeof cells);
    return s;
  });
  if (!status.ok()) return std::move(status).error();
  for (const auto& p : partial)
    for (uint64_t m = 0; m < width; ++m) out[m] += p[m];
  return out;
}

// Sizes the low factor to span one row chunk: h = 2 gives 10 - 2 = 8 low variables, and 256
// entries of 4 rows make 1024 rows. When there are fewer challenges, low takes them all and top is
// the one-entry table of an empty point.
SplitRowEq split_row_eq(std::span<const B256> challenges, uint64_t h) {
  if (h > 4) internal_fault("slot row sums of more than 16 rows");
  const uint64_t chunk_vars = static_cast<uint64_t>(__builtin_ctzll(kRowChunk)) - h;
  const size_t low_vars = static_cast<size_t>(std::min<uint64_t>(challenges.size(), chunk_vars));
  SplitRowEq eq;
  eq.low = detail::eval_eq_table(challenges.first(low_vars));
  eq.top = detail::eval_eq_table(challenges.subspan(low_vars));
  return eq;
}

// Binds the row variables in two steps: challenges s + h .. s + k weight the rows inside
// slot_row_sums, then s .. s + h fold the 2^h sums left per slot. Keeping the sums from between
// the steps lets lane_opening_table leave those first h variables free. The lane is not modified;
// the caller checks the sum and then applies the result.
Result<SwitchResult> switch_lane_to_slots(const EvalLane& lane, const MaskStream& stream, std::span<const EvalKey> keys,
                                          std::span<const std::pair<B256, B256>> values,
                                          std::span<const B256> challenges, uint64_t j, SwitchEqCache* cache) {
  const uint64_t s = lane.start_round, k = lane.row_rounds, h = lane.row_bound;
  if (s + k > j || h > k) internal_fault("lane switch before its row rounds end");
  SwitchEqCache own;
  SwitchEqCache& eq = cache != nullptr ? *cache : own;
  // The cache is keyed by round range and h, not by challenge values, so calls may share one only
  // if they pass the same challenges.
  if (!eq.made || eq.first != s + h || eq.end != s + k || eq.h != h)
    eq = SwitchEqCache{s + h, s + k, h, true, false, split_row_eq(challenge_range(challenges, s + h, s + k), h)};
  // Made separately from the eq table, because the lane that filled the cache may read a stream of
  // another field. The flag also keeps an empty split from being tried again.
  if (!eq.split_made && stream.field() == kFieldB64) {
    eq.eq.low_split = b64_split_weights(stream, eq.eq.low);
    eq.split_made = true;
  }
  const uint64_t slots = uint64_t{1} << stream.log_columns();
  Result<std::vector<WipingVector<B256>>> sums =
      par::try_collect(slots, [&](size_t c) { return slot_row_sums(stream, c, eq.eq, h); });
  if (!sums.ok()) return std::move(sums).error();
  const std::vector<B256> eq_lo = detail::eval_eq_table(challenge_range(challenges, s, s + h));
  SwitchResult r;
  r.slot_row_sums = std::move(sums).value();
  WipingVector<B256> v(slots);
  for (uint64_t c = 0; c < slots; ++c) v[c] = dot_b256(r.slot_row_sums[c].data(), eq_lo.data(),
                                                         std::min(r.slot_row_sums[c].size(), eq_lo.size()));
  const uint64_t slot_count = PolyVariant::domain_rows(lane.slot_rounds);
  std::vector<B256> weights(slot_count);
  for (size_t i = 0; i < std::min(values.size(), keys.size()); ++i) {
    // The keys may come from another lane, as they do for companions; a key this lane does not
    // hold adds no weight.
    auto it = std::find_if(lane.slot_weights.begin(), lane.slot_weights.end(),
                           [&](const SlotWeights& sw) { return sw.key == keys[i]; });
    if (it == lane.slot_weights.end()) continue;
    const size_t n = std::min<size_t>(it->weights.size(), slot_count);
    for (size_t c = 0; c < n; ++c) weights[c] += values[i].first * it->weights[c];
  }
  r.sum = parallel_dot_product(weights, v);
  // Without slot rounds there is nothing left to fold, so the lane finishes at once with its first
  // weight and value.
  if (lane.slot_rounds > 0) {
    r.kind = EvalLane::Slots;
    r.item.a.assign(weights.begin(), weights.end());
    r.item.b.assign(v.begin(), v.end());
  } else {
    if (v.empty()) internal_fault("lane switch: no slot value");
    r.kind = EvalLane::Finished;
    r.final0 = weights[0];
    r.final1 = v[0];
  }
  return r;
}

// Acts at two points: the end of the row rounds and the end of the slot rounds; at other j the
// lane is left alone. A Rows lane with companions is skipped here, because its running sum covers
// them as well and cannot be matched by its own sum.
Status advance_lane(EvalLane& lane, const MaskStream& stream, std::span<const B256> challenges, uint64_t j) {
  const uint64_t s = lane.start_round, k = lane.row_rounds;
  if (lane.kind == EvalLane::Rows && lane.companion_first >= lane.companion_end && j == s + k) {
    const auto values = item_values(lane);
    Result<SwitchResult> r = switch_lane_to_slots(lane, stream, lane.keys, values, challenges, j);
    if (!r.ok()) return std::move(r).error();
    // The sum recomputed from the stream has to agree with the one carried through the rounds; a
    // mismatch returns before the lane is touched.
    if (r->sum != lane.running_sum) return ProverError::invariant("ev12");
    take(lane, std::move(r).value());
    return {};
  }
  if (lane.kind == EvalLane::Slots && j == s + k + lane.slot_rounds) {
    const EvalItem& item = lane.items.at(0);
    if (item.a.empty() || item.b.empty()) internal_fault("lane item folded to nothing");
    lane.final0 = item.a[0];
    lane.final1 = item.b[0];
    lane.kind = EvalLane::Finished;
    lane.items.clear();
  }
  return {};
}

// A lane with a companion range has run the row rounds for the whole group, so its running sum is
// checked against the total over the group. Results are held back until that check passes, so an
// error leaves the group's lanes as they were.
Status switch_companion_lanes(std::vector<EvalLane>& lanes, std::span<const MaskStream* const> streams,
                              std::span<const B256> challenges, uint64_t j) {
  for (size_t i = 0; i < lanes.size(); ++i) {
    EvalLane& first = lanes[i];
    if (first.kind != EvalLane::Rows || first.companion_first >= first.companion_end ||
        j != first.start_round + first.row_rounds)
      continue;
    const auto values = item_values(first);
    std::vector<SwitchResult> results;
    check_index(i, streams.size());
    // Shared by the group, whose switches use the same challenges; a lane with a different row
    // range or h rebuilds it.
    SwitchEqCache eq;
    Result<SwitchResult> own = switch_lane_to_slots(first, *streams[i], first.keys, values, challenges, j, &eq);
    if (!own.ok()) return std::move(own).error();
    B256 total = own->sum;
    results.push_back(std::move(own).value());
    for (uint64_t g = first.companion_first; g < first.companion_end; ++g) {
      check_index(g, lanes.size());
      check_index(g, streams.size());
      Result<SwitchResult> r = switch_lane_to_slots(lanes[g], *streams[g], first.keys, values, challenges, j, &eq);
      if (!r.ok()) return std::move(r).error();
      total += r->sum;
      results.push_back(std::move(r).value());
    }
    if (total != first.running_sum) return ProverError::invariant("ev12");
    const uint64_t first_g = first.companion_first, end_g = first.companion_end;
    for (uint64_t g = first_g; g < end_g; ++g) {
      // results[0] belongs to the first lane, so companions 3 and 4 of a range 3 .. 5 find theirs
      // at 1 and 2. The sum is copied before the result is moved, and becomes the lane's own
      // running sum.
      lanes[g].running_sum = results[g - first_g + 1].sum;
      take(lanes[g], std::move(results[g - first_g + 1]));
    }
    lanes[i].running_sum = results[0].sum;
    take(lanes[i], std::move(results[0]));
  }
  return {};
}

// Builds a table over d variables: the low h index bits are the row residue, the d - h above them
// the low slot bits. The remaining slot variables are bound by the challenges from t0 on. The lane
// must be Finished, or the call returns an error.
Result<std::vector<B256>> lane_opening_table(const EvalLane& lane, std::span<const B256> challenges,
                                             uint64_t second_rounds) {
  if (lane.kind != EvalLane::Finished) return ProverError::invariant("ev13");
  const uint64_t s = lane.start_round, k = lane.row_rounds, h = lane.row_bound;
  if (s > second_rounds) internal_fault("opening table of a lane that starts after the kept rounds");
  const uint64_t d = second_rounds - s;
  if (d < h) internal_fault("opening table keeps fewer variables than its row bound");
  // Rounds s + k .. t0 belong to the slot variables that stay free, so binding starts after them.
  const uint64_t t0 = s + k + d - h;
  const std::vector<B256> eq = detail::eval_eq_table(challenge_range(challenges, t0, challenges.size()));
  std::vector<B256> table(PolyVariant::domain_rows(d));
  const uint64_t slot_vars = d - h;
  for (uint64_t b = 0; b < (uint64_t{1} << slot_vars); ++b)
    for (uint64_t e = 0; e < eq.size(); ++e) {
      // With d = 5 and h = 2, slot_vars = 3: e = 2 and b = 5 give slot 21, whose four sums go to
      // entries 20 .. 23, scaled by eq[2].
      const uint64_t c = (e << slot_vars) + b;
      check_index(c, lane.slot_row_sums.size());
      const auto& sums = lane.slot_row_sums[c];
      for (uint64_t m = 0; m < sums.size(); ++m) {
        const uint64_t at = (b << h) + m;
        check_index(at, table.size());
        table[at] += eq[e] * sums[m];
      }
    }
  return table;
}

}  // namespace morvat
