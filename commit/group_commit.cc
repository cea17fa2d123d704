#include "commit/group_commit.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "commit/fold_buffers.h"
#include "commit/large_array.h"
#include "commit/unit_coset.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"

namespace morvat {
namespace {

constexpr uint64_t kSubtreesPerItem = 64;
constexpr uint64_t kMaxSubtreeLeaves = 64;
// Subtrees hashed level by level together: eight make every level a whole
// number of eight-lane groups.
constexpr size_t kSubtreesPerBatch = 8;
// 1 MiB of stored tree for a trace of 2^20 rows at rate 1/4, not 4 MiB: the
// openings rebuild 256 leaves per query instead of 64. A rebuilt subtree is
// whole in one worker's scratch while it is hashed: 64 KiB at most.
constexpr uint64_t kMaxStoredLog = 14;
constexpr uint64_t kMaxRebuiltLog = 10;

}  // namespace

uint64_t group_tree_omitted_levels(uint64_t log_leaves, uint64_t cap_level, uint64_t log_inv_rate) {
  const uint64_t s = merkle_omitted_levels(log_leaves, cap_level, log_inv_rate);
  const uint64_t stored_log = log_leaves - s;
  const uint64_t floor_log = std::max({kMaxStoredLog, cap_level, log_inv_rate});
  if (stored_log <= floor_log) return s;
  return std::max(s, std::min(s + (stored_log - floor_log), kMaxRebuiltLog));
}

void hash_subtree_roots(std::span<const RowSource> sources, uint8_t leaf_tag, uint64_t subtree_log, uint64_t first,
                        std::span<Digest> roots) {
  const uint64_t w = uint64_t{1} << subtree_log;
  if (w > kMaxSubtreeLeaves) internal_fault("hash_subtree_roots: subtrees of more than 64 leaves");
  par::for_each_chunk(roots.size(), kSubtreesPerItem, [&](size_t lo, size_t hi) {
    std::vector<uint8_t> scratch;
    Digest level[kSubtreesPerBatch * kMaxSubtreeLeaves], up[kSubtreesPerBatch * kMaxSubtreeLeaves / 2];
    // Neighbouring subtrees lie side by side, so each level of a batch of
    // them is one run of node pairs: every hash call fills whole vector lanes,
    // down to the level of the roots.
    for (size_t t = lo; t < hi; t += kSubtreesPerBatch) {
      const size_t n = std::min<size_t>(kSubtreesPerBatch, hi - t);
      hash_leaf_rows(sources, leaf_tag, (first + t) * w, std::span<Digest>(level, n * w), scratch);
      Digest* from = level;
      Digest* to = up;
      for (uint64_t width = n * w; width > n; width /= 2) {
        hash_node_pairs(std::span<const Digest>(from, width), std::span<Digest>(to, width / 2));
        std::swap(from, to);
      }
      std::copy_n(from, n, roots.begin() + static_cast<std::ptrdiff_t>(t));
    }
  });
}

Result<MerkleTree> commit_polynomials(const FoldPool& pool, const FoldGroup& group,
                                      std::span<const MaskStream* const> streams,
                                      const std::atomic<uint8_t>* cancel) {
  if (Status s = check_group_streams(pool, group, streams); !s.ok()) return std::move(s).error();
  const FoldParams& p = pool.params;
  const uint64_t a = p.log_inv_rate;
  const uint64_t d = group.log_leaves;
  const uint64_t s = merkle_omitted_levels(d, group.cap_level, a);
  const uint64_t per_coset = uint64_t{1} << (p.max_vars - p.fold_arity_log - s);
  if ((per_coset << a) != (uint64_t{1} << (d - s))) internal_fault("commit_polynomials: cosets do not tile the leaves");

  // A unit whose coset is large is encoded a part at a time, and the
  // group's leaves run part by part of the coset: a unit's part covers
  // whole parts of the group, and every finish range of a unit fits in one.
  const uint64_t coset_leaves = per_coset << s;
  const uint64_t leaves_log = static_cast<uint64_t>(std::countr_zero(coset_leaves));
  std::vector<uint64_t> parts_log(streams.size());
  uint64_t group_parts_log = 0;
  for (size_t k = 0; k < streams.size(); ++k) {
    parts_log[k] = unit_coset_parts_log(streams[k]->field(), streams[k]->num_vars());
    group_parts_log = std::max(group_parts_log, parts_log[k]);
  }
  group_parts_log = std::min(group_parts_log, leaves_log - s);
  for (size_t k = 0; k < streams.size(); ++k) {
    const uint64_t most = UnitCosetEncoding::max_parts_log(streams[k]->field(), streams[k]->num_vars());
    if (most > 0) group_parts_log = std::min(group_parts_log, most);
  }
  for (uint64_t& k : parts_log) k = std::min(k, group_parts_log);
  const uint64_t part_leaves = coset_leaves >> group_parts_log;

  // The buffers are not zeroed: every coset's encoding fills each of them
  // whole before anything reads it, and the first fill's parallel pieces
  // take the first-touch page faults. (Zeroing them first was a pass of its
  // own over the group's memory, which scaled poorly on the pool.) At the end
  // they are wiped and freed one a worker: a group of many units of a few MiB
  // each does not wipe them one after another.
  std::vector<UnitBuffer> buffers = par::collect(streams.size(), [&](size_t k) {
    return UnitBuffer::unwritten(unit_cell_type(streams[k]->field()), streams[k]->num_cells() >> parts_log[k]);
  });
  // The subtree roots of a coset go straight to the stored level, or through
  // a coset's buffer and the levels between.
  const uint64_t up = group_tree_omitted_levels(d, group.cap_level, a) - s;
  LargeArray<Digest> nodes(2 * ((per_coset << a) >> up) - 1);
  const std::span<Digest> stored = MerkleTree::stored_level(nodes);
  LargeArray<Digest> coset_buffer(up > 0 ? per_coset : 0);
  for (uint64_t coset = 0; coset < (uint64_t{1} << a); ++coset) {
    Result<std::vector<UnitCosetEncoding>> begun =
        par::try_collect(streams.size(), [&](size_t k) -> Result<UnitCosetEncoding> {
          if (cancel_requested(cancel)) return ProverError::cancelled();
          return UnitCosetEncoding::begin(*streams[k], a, coset, buffers[k], 0, parts_log[k]);
        });
    if (!begun.ok()) return std::move(begun).error();
    std::vector<UnitCosetEncoding>& units = begun.value();
    // The rest of every unit's transform and the hashing run block by block
    // of leaves, each block's cells hashed while they are in cache: a block
    // is whole chunks of every unit still to finish, and whole subtrees.
    uint64_t block = uint64_t{1} << s;
    for (size_t k = 0; k < units.size(); ++k) {
      const uint64_t leaf_log = p.units[group.units[k]].leaf_log;
      if (units[k].pending() && units[k].range_log() > leaf_log)
        block = std::max(block, uint64_t{1} << (units[k].range_log() - leaf_log));
    }
    block = std::min(block, part_leaves);
    const std::span<Digest> coset_roots = up > 0 ? coset_buffer.span() : stored.subspan(coset * per_coset, per_coset);
    for (uint64_t part = 0; part < (uint64_t{1} << group_parts_log); ++part) {
      const uint64_t part_leaf = part * part_leaves;
      par::for_each_index(units.size(), [&](size_t k) {
        const uint64_t per_unit_part = group_parts_log - parts_log[k];
        if (parts_log[k] > 0 && part % (uint64_t{1} << per_unit_part) == 0) units[k].start_part(part >> per_unit_part);
      });
      // The part's leaf rows, row 0 at its first leaf.
      std::vector<RowSource> sources;
      for (size_t k = 0; k < streams.size(); ++k) {
        const uint64_t leaf_log = p.units[group.units[k]].leaf_log;
        const uint64_t row_bytes = buffers[k].cell_bytes() << leaf_log;
        const uint64_t at = (part_leaf - (units[k].part_first() >> leaf_log)) * row_bytes;
        sources.push_back({buffers[k].bytes().data() + at, part_leaves * row_bytes, row_bytes});
      }
      par::for_each_index(part_leaves / block, [&](size_t j) {
        const uint64_t first = part_leaf + j * block;
        par::for_each_index(units.size(), [&](size_t k) {
          const uint64_t leaf_log = p.units[group.units[k]].leaf_log;
          if (units[k].pending()) units[k].finish(first << leaf_log, block << leaf_log);
        });
        hash_subtree_roots(sources, kFoldGroupLeafTag, s, (j * block) >> s,
                           coset_roots.subspan(first >> s, block >> s));
      });
    }
    if (up > 0) hash_levels_up(coset_roots, up, stored.subspan(coset * (per_coset >> up), per_coset >> up));
  }
  par::for_each_index(buffers.size(), [&](size_t k) { buffers[k] = UnitBuffer(); });
  return MerkleTree::build_upper_layers_in(uint64_t{1} << d, s + up, std::move(nodes));
}

}  // namespace morvat
