/*
 * Evaluates a list of sources against one set of split eq weights, giving a value pair per source.
 * PackedBit sources over the same cells are first gathered into groups, and whatever no group
 * covers goes through the single-source path in parallel. The groups are then cut into tasks over
 * runs of blocks, each writing its own stretch of a shared slot array, and a serial pass adds the
 * slots into the result. Both paths read one PointWeights built up front, and grouping has to
 * finish before the uncovered sources can be listed.
 */
#include "table/evaluate_sources.h"

#include <algorithm>
#include <cstring>

#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/secure_wipe.h"
#include "platform/wiping_vector.h"
#include "sumcheck/packed_bits.h"
#include "table/block_sums.h"
#include "table/internal/plane_sums.h"
#include "table/source_collects.h"

namespace morvat {
namespace {

using P = PolyVariant;

// The PackedBit sources of one packed column and claim byte: (source, bit).
struct PackedBitGroup {
  // Log2 of the cell width in bytes, used as a template argument: code 2 reads 4 bytes a row.
  unsigned width_code = 0;
  ColumnSlice column;
  std::vector<std::pair<size_t, uint32_t>> entries;
  // Compared as a whole byte when grouping, though the group task looks at bit 0 alone.
  uint8_t claim = 0;
};

// Finds a source's group by linear search, so groups and their entries keep source order. A source
// in no kept group is simply absent, which is how the caller knows to evaluate it singly.
std::vector<PackedBitGroup> form_groups(std::span<const PolyVariant> sources, std::span<const uint8_t> claims) {
  std::vector<PackedBitGroup> groups;
  for (size_t i = 0; i < sources.size(); ++i) {
    const auto* pb = sources[i].get_if<P::PackedBit>();
    // The range check comes first because the bit later serves as a shift count and a plane index.
    if (pb == nullptr || pb->bit >= packed_bits(pb->column.type)) continue;
    const unsigned code = packed_width_code(pb->column.type);
    auto same = [&](const PackedBitGroup& g) {
      return g.width_code == code && g.column.data == pb->column.data && g.column.len == pb->column.len &&
             g.claim == claims[i];
    };
    auto it = std::find_if(groups.begin(), groups.end(), same);
    if (it == groups.end()) {
      groups.push_back({code, pb->column, {}, claims[i]});
      it = groups.end() - 1;
    }
    it->entries.emplace_back(i, pb->bit);
  }
  // A bit read twice in one group stays with its first reader; a group of
  // fewer than two distinct bits is left to the per-source path.
  std::vector<PackedBitGroup> kept;
  for (PackedBitGroup& g : groups) {
    uint64_t seen = 0;
    std::vector<std::pair<size_t, uint32_t>> distinct;
    for (const auto& e : g.entries) {
      // For entries with bits 3, 5 and 3, the mask passes the first two and drops the last.
      if ((seen >> e.second) & 1) continue;
      seen |= uint64_t{1} << e.second;
      distinct.push_back(e);
    }
    if (distinct.size() < 2) continue;
    g.entries = std::move(distinct);
    kept.push_back(std::move(g));
  }
  return kept;
}

template <unsigned Code>
uint64_t coordinate_word_at(const ColumnSlice& s, uint64_t row) {
  // Starts at zero because a cell narrower than 8 bytes fills just the first 1 << Code bytes.
  uint64_t v = 0;
  std::memcpy(&v, static_cast<const uint8_t*>(s.data) + (row << Code), size_t{1} << Code);
  return coordinate_word<Code>(v);
}

// The pairs of one group's entries over blocks [first, end): out[i] for entry i.
template <unsigned Code>
void packed_group_task(const PackedBitGroup& g, const PointWeights& pw, uint64_t first, uint64_t end,
                       std::span<B256Pair> out) {
  // Row hi * c + j carries the weight low[j] * high[hi], so a block is summed against the low
  // weights and multiplied by its high weight once.
  const SplitEqWeights& w = pw.split();
  const detail::LowSubsetSums& sums = pw.low_sums();
  const uint64_t c = w.low.size(), r = w.high.size();
  const size_t n = g.entries.size();
  if (n > 128) internal_fault("packed-bit group of more than 128 entries");
  const bool next = (g.claim & 1) != 0;
  // A block of fewer than 8 rows still takes one byte a plane, its upper bits left zero.
  const uint64_t groups = c >= 8 ? c / 8 : 1;
  WipingVector<uint8_t> bytes(groups * n);
  std::vector<B256> a(n), a2(n), v(n), v2(n);
  for (uint64_t hi = first; hi < end; ++hi) {
    const uint64_t base = hi * c;
    std::fill(bytes.begin(), bytes.end(), uint8_t{0});
    uint64_t first_word = 0;
    for (uint64_t gi = 0; gi < groups; ++gi) {
      uint64_t words[8] = {};
      for (unsigned i = 0; i < 8 && 8 * gi + i < c; ++i) {
        const uint64_t row = base + 8 * gi + i;
        // Rows past the column's end stay zero words, as if the column were padded.
        if (row < g.column.len) words[i] = coordinate_word_at<Code>(g.column, row);
      }
      // Row 0 of the block is kept for the wrap term below, since words is wiped on each pass.
      if (gi == 0) first_word = words[0];
      uint8_t planes[64];
      detail::transpose_8x64(words, planes);
      for (size_t e = 0; e < n; ++e) bytes[gi * n + e] = planes[g.entries[e].second];
      secure_wipe(words, sizeof words);
      secure_wipe(planes, sizeof planes);
    }
    // add_plane_sums accumulates, and these sums take this block's own high weight, so they
    // restart from zero.
    std::fill(a.begin(), a.end(), B256::zero());
    std::fill(a2.begin(), a2.end(), B256::zero());
    detail::add_plane_sums(w.low, sums, 0, groups, bytes.data(), nullptr, n, a.data(), next ? a2.data() : nullptr);
    const B256 high = w.high[hi];
    // In the next-row sum a row takes the weight of the row before it. For a block's row 0 that is
    // the last row of the previous block, which the plane sums leave out. The mask makes the step
    // cyclic and relies on r being a power of two: with r = 4, block 0 takes high[(0 - 1) & 3] =
    // high[3].
    const B256 wrap = w.low_last * w.high[(hi - 1) & (r - 1)];
    for (size_t e = 0; e < n; ++e) {
      v[e] += a[e] * high;
      if (!next) continue;
      v2[e] += a2[e] * high;
      if ((first_word >> g.entries[e].second) & 1) v2[e] += wrap;
    }
  }
  for (size_t e = 0; e < n; ++e) out[e] = {v[e], v2[e]};
}

void run_packed_task(const PackedBitGroup& g, const PointWeights& pw, uint64_t first, uint64_t end,
                     std::span<B256Pair> out) {
  switch (g.width_code) {
    case 0:
      return packed_group_task<0>(g, pw, first, end, out);
    case 1:
      return packed_group_task<1>(g, pw, first, end, out);
    case 2:
      return packed_group_task<2>(g, pw, first, end, out);
    default:
      return packed_group_task<3>(g, pw, first, end, out);
  }
}

// An empty source gives the zero pair. With bit 0 of the claim clear, the second value stays zero
// and the blocks are reduced in parallel.
B256Pair evaluate_one_source(const PolyVariant& g, uint8_t claim, const PointWeights& pw) {
  if (g.len() == 0) return {};
  if (claim & 1) return evaluate_source_pair(g, pw);
  const SplitEqWeights& w = pw.split();
  const B256 value = par::reduce(
      w.high.size(), B256{}, [&](size_t hi) { return w.high[hi] * block_sums(g, pw, hi, false).first; },
      [](const B256& a, const B256& b) { return a + b; });
  return {value, B256{}};
}

}  // namespace

Result<std::vector<B256Pair>> evaluate_sources(std::span<const PolyVariant> sources,
                                               std::span<const uint8_t> claim_bytes, const SplitEqWeights& weights) {
  if (sources.size() != claim_bytes.size()) return ProverError::invariant("pe01");
  std::vector<B256Pair> result(sources.size());
  if (sources.empty()) return result;
  const PointWeights pw(weights);
  const std::vector<PackedBitGroup> groups = form_groups(sources, claim_bytes);

  std::vector<uint8_t> covered(sources.size(), 0);
  for (const PackedBitGroup& g : groups)
    for (const auto& e : g.entries) covered[e.first] = 1;
  std::vector<size_t> listed;
  for (size_t i = 0; i < sources.size(); ++i)
    if (!covered[i]) listed.push_back(i);
  const std::vector<B256Pair> single = par::collect(listed.size(), [&](size_t k) {
    return evaluate_one_source(sources[listed[k]], claim_bytes[listed[k]], pw);
  });
  for (size_t k = 0; k < listed.size(); ++k) result[listed[k]] = single[k];

  if (groups.empty()) return result;
  const uint64_t r = weights.high.size();
  size_t m = 0;
  for (const PackedBitGroup& g : groups) m = std::max(m, g.entries.size());
  // About 4T tasks over all groups, each a run of whole blocks.
  const uint64_t t = current_num_threads();
  // Both divisions round up. With t = 8, 3 groups and r = 64, per_group = 34 / 3 = 11, s = 11 and
  // h = 74 / 11 = 6, so a group gets 11 tasks starting at 0, 6, .. 60, the last covering 4 blocks.
  const uint64_t per_group = (4 * t + groups.size() - 1) / groups.size();
  const uint64_t s = per_group == 0 ? 1 : std::min(per_group, std::max<uint64_t>(r, 1));
  const uint64_t h = std::max<uint64_t>(1, (r + s - 1) / s);
  struct Task {
    size_t group;
    uint64_t first;
  };
  std::vector<Task> tasks;
  for (size_t gi = 0; gi < groups.size(); ++gi)
    for (uint64_t start = 0; start < r; start += h) tasks.push_back({gi, start});
  // Task k owns the m slots from k * m on, m being the largest group's size, so tasks write
  // without locks.
  std::vector<B256Pair> slots(tasks.size() * m);
  par::for_each_index(tasks.size(), [&](size_t k) {
    const Task& task = tasks[k];
    const PackedBitGroup& g = groups[task.group];
    run_packed_task(g, pw, task.first, std::min(r, task.first + h),
                    std::span<B256Pair>(slots).subspan(k * m, g.entries.size()));
  });
  // Grouped sources still hold their initial zero pair here. Field addition is exact, so the total
  // does not depend on how the blocks were split.
  for (size_t k = 0; k < tasks.size(); ++k) {
    const PackedBitGroup& g = groups[tasks[k].group];
    for (size_t i = 0; i < g.entries.size() && i < m; ++i) {
      B256Pair& dst = result[g.entries[i].first];
      dst.first += slots[k * m + i].first;
      dst.second += slots[k * m + i].second;
    }
  }
  return result;
}

}  // namespace morvat
