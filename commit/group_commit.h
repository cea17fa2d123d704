#pragma once

// The commitment of one committed fold group: every unit Reed-Solomon encoded
// over its own field at rate 2^-log_inv_rate, leaf i holding, unit by unit,
// the codeword elements of every unit that fold together at position i. The
// codewords are never held whole: the group is encoded one coset at a time
// (one coset buffer a unit), each coset's leaves are hashed into subtree
// roots at once, and only the upper levels of the tree are stored.

#include <atomic>
#include <cstdint>
#include <span>

#include "commit/fold_pool.h"
#include "commit/mask_stream.h"
#include "commit/merkle_hash.h"
#include "commit/merkle_tree.h"
#include "platform/result.h"

namespace morvat {

// A set cancel flag (any non-zero byte) at a poll ends the step.
inline bool cancel_requested(const std::atomic<uint8_t>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed) != 0;
}

// roots[t] = the root of the subtree over leaf rows [(first + t) 2^s,
// (first + t + 1) 2^s) of the sources under the leaf tag (2^s <= 64), on the
// pool 64 subtrees a work item.
void hash_subtree_roots(std::span<const RowSource> sources, uint8_t leaf_tag, uint64_t subtree_log, uint64_t first,
                        std::span<Digest> roots);

// Levels the group's tree leaves out: the subtrees of merkle_omitted_levels,
// and above their roots as many more as keep the stored bottom level at
// 2^14 digests or fewer, never past the cap level, to fewer digests than
// cosets, nor to subtrees of more than 2^10 leaves. The tree is held
// from the commitment to the fold's openings; each opening rebuilds its
// deeper subtrees from the rows instead.
uint64_t group_tree_omitted_levels(uint64_t log_leaves, uint64_t cap_level, uint64_t log_inv_rate);

// The group's tree (its root may be read and it opens with prove_batch; it
// leaves out group_tree_omitted_levels),
// from the group's streams in unit order. Errors: Invariant "fo08" when the
// streams do not match the units (before any work), the cancellation error
// at a unit's poll (before each unit's coset), the coset encoding's errors.
Result<MerkleTree> commit_polynomials(const FoldPool& pool, const FoldGroup& group,
                                      std::span<const MaskStream* const> streams,
                                      const std::atomic<uint8_t>* cancel);

}  // namespace morvat
