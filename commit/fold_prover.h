#pragma once

// The fold prover: one batched proof of the evaluation claims of every
// committed unit of the pool at a common point z (a unit with fewer variables
// at z's last coordinates). A sumcheck over the product of a folded message
// and an eq table, interleaved with Reed-Solomon folding: every
// fold_arity_log rounds the folded message is re-encoded and committed as a
// fold layer; after the last round the message is sent whole, and query
// positions are opened in every committed group and every fold layer.
//
// Transcript: "fold_lambda"; per round "fold_round" (s(1) and the X^2
// coefficient, tower form) and "fold_challenge"; per layer "fold_round_root"
// before its rounds; "fold_final_layer"; "fold_query".

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "commit/fold_buffers.h"
#include "commit/fold_pool.h"
#include "commit/mask_stream.h"
#include "commit/merkle_tree.h"
#include "field/binary_field.h"
#include "platform/result.h"
#include "program/transcript.h"

namespace morvat {

// The rounds after the first fold_arity_log weigh the message by the eq
// table of z's later coordinates; they compute it from z a round at a time
// (two tables of the square root of its length), so no caller builds it.
struct FoldInput {
  std::vector<const MaskStream*> streams;  // one per pool unit, in unit order
  // Per unit: its partial claims over its first fold_arity_log - d variables
  // (d = max_vars - vars), 2^(vars - max_vars + fold_arity_log) entries.
  std::vector<std::vector<B256>> unit_claims;
  std::vector<B256> point;                     // z, max_vars coordinates
  std::vector<const MerkleTree*> group_trees;  // the committed groups' trees, in pool order
};

struct FoldProof {
  std::vector<B256> round_values;    // per round s(1), then the X^2 coefficient (tower form)
  std::vector<uint8_t> layer_roots;  // the R - 1 layer roots, 32 bytes each, in round order
  std::vector<B256> final_layer;     // the last folded message (tower form)
  std::vector<MerkleOpening> openings;  // one per pool group, in pool order
  friend bool operator==(const FoldProof&, const FoldProof&) = default;
};

// One committed fold layer: its message (2^t values, polynomial form) and its
// tree (leaves of 2^fold_arity_log consecutive codeword values, tag 0x04). The
// codeword (2^rate cosets of 2^t values) is never held whole: it is encoded a
// coset at a time to hash it, and again for the openings. prove_fold makes
// the first layer's codeword from the units' codewords instead, and holds no
// message for it.
struct CommittedLayer {
  LargeVector<B256> message;
  MerkleTree tree;
};

// Errors: Invariant "fo05" for inputs that do not fit the pool, "fo09" a
// missing round group, "fo11" and "fo04" opening bookkeeping, "fo17" to "fo20"
// a layer encoding, the cancellation error at any poll (each round, each
// layer opening, each group opening), the transcript's and the openings'.
//
// The first layer's codeword is made from the units' codewords where one
// coset of every unit takes at most half the first message, else from that
// message, held; both give the same proof, and `first_layer` forces either
// (for tests).
enum class FirstLayerSource : uint8_t { kByMemory, kUnits, kMessage };
Result<FoldProof> prove_fold(const FoldPool& pool, const FoldInput& input, Transcript& transcript,
                             const std::atomic<uint8_t>* cancel,
                             FirstLayerSource first_layer = FirstLayerSource::kByMemory);

// The layer of a round group for a message of 2^t values (kept by the layer).
Result<CommittedLayer> commit_fold_layer(const FoldPool& pool, const FoldGroup& record, LargeVector<B256> message);

// Coset `coset` of a layer's codeword: 2^t values into out (2^t long).
Status encode_layer_coset(const FoldPool& pool, std::span<const B256> message, uint64_t coset, std::span<B256> out);

// The opening of a fold layer at sorted distinct leaves; held_bytes is what
// other work beside it holds, taken from its scratch budget.
Result<MerkleOpening> open_layer_queries(const FoldPool& pool, const FoldGroup& record, const CommittedLayer& layer,
                                         std::span<const uint64_t> leaves, uint64_t held_bytes = 0);

// The opening of a committed group at sorted distinct leaves, its units' rows
// regenerated from their streams (group order) for the touched subtrees only.
Result<MerkleOpening> open_group_queries(const FoldPool& pool, const FoldGroup& group,
                                         std::span<const MaskStream* const> streams, const MerkleTree& tree,
                                         std::span<const uint64_t> leaves);

// The queries shifted right by fold_arity_log (depth - 1), sorted, repeats removed.
std::vector<uint64_t> group_query_leaves(std::span<const uint64_t> queries, uint64_t fold_arity_log, uint64_t depth);

// Absorbs "fold_round" [s1, s2] in tower form (appending both to
// round_values) and returns the "fold_challenge" in polynomial form.
B256 absorb_fold_round(Transcript& transcript, std::vector<B256>& round_values, const B256& s1, const B256& s2);

// In place over every block's live part: v'[k] = v[2k] + r (v[2k] + v[2k+1]);
// halves `live`, compacting once it reaches one.
void fold_vector(FoldBuffer& v, const B256& r);
// v'[k] = v[2k] + v[2k+1].
void marginalize_vector(FoldBuffer& v);
// (sum of a[2k+1] b[2k+1], sum of (a[2k] + a[2k+1])(b[2k] + b[2k+1])) over the
// live pairs of two buffers of one shape.
std::pair<B256, B256> fold_round_sums(const FoldBuffer& a, const FoldBuffer& b);

}  // namespace morvat
