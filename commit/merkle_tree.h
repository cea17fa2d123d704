#pragma once

// The BLAKE3 Merkle tree of every commitment. Nodes sit in heap order: node 0
// is the root, the children of node i are 2i + 1 and 2i + 2, and a level of w
// nodes occupies w - 1 .. 2w - 2. A tree may leave out its lowest levels and
// store only the roots of its 2^d-leaf subtrees; an opening then rebuilds the
// subtrees it touches from rows the caller recomputes and checks them against
// the stored roots. Padding leaves (up to the power of two) are 32 zero bytes,
// not hashes.
//
// A built tree is immutable: roots and openings only read it, from any number
// of threads.

#include <cstdint>
#include <span>
#include <vector>

#include "commit/large_array.h"
#include "commit/merkle_hash.h"
#include "platform/blake3_hasher.h"
#include "platform/result.h"

namespace morvat {

// The answer to a batch of queries.
struct MerkleOpening {
  // Per query in the order given (repeats kept), its row of every source.
  std::vector<uint8_t> values;
  // 32-byte digests that the queries do not determine, level by level from
  // the leaves up, ascending node index within a level.
  std::vector<uint8_t> siblings;
  // The cap level's digests that the queries do not determine, ascending.
  std::vector<uint8_t> cap;
  friend bool operator==(const MerkleOpening&, const MerkleOpening&) = default;
};

// What an opening needs to rebuild left-out subtrees: the rows of the listed
// subtrees only, laid subtree after subtree (the k-th listed subtree's rows
// start at row k * leaves).
struct SubtreeRows {
  uint64_t leaves = 0;                    // w = 2^d leaves per subtree
  std::span<const uint64_t> subtrees;     // ascending, no repeats
  std::span<const RowSource> sources;
  uint8_t leaf_tag = 0;
};

class MerkleTree {
 public:
  // The empty tree: no nodes, no leaves, built.
  MerkleTree() = default;

  // A whole tree over the digests, completed with zero leaves to a power of
  // two; n = 0 gives the empty tree. Subtrees of 1024 leaves are hashed in
  // parallel, the levels above them on the calling worker.
  static MerkleTree build_layers(std::span<const Digest> leaves);

  // A tree of leaf_count leaves whose lowest d levels are left out: its stored
  // bottom level is the given roots of the 2^d-leaf subtrees. leaf_count must
  // be a power of two with at least d trailing zero bits and the root count
  // leaf_count / 2^d, else the Merkle error "{} Merkle subtree roots do not
  // tile {} leaves at level {}". No roots give a tree without nodes that keeps
  // leaf_count and d.
  static Result<MerkleTree> build_upper_layers(uint64_t leaf_count, uint64_t omitted_levels,
                                               std::span<const Digest> roots);
  // The same tree built in the caller's node array of 2e - 1 digests (e =
  // leaf_count >> omitted_levels roots), whose last e the caller has filled
  // with the roots: the levels above are hashed in place, nothing is copied.
  // Errors as build_upper_layers, and the same error for an array of another
  // size.
  static Result<MerkleTree> build_upper_layers_in(uint64_t leaf_count, uint64_t omitted_levels,
                                                  LargeArray<Digest> nodes);
  // The stored level of such an array: its last e digests.
  static std::span<Digest> stored_level(LargeArray<Digest>& nodes) {
    return nodes.span().subspan(nodes.size() / 2, nodes.empty() ? 0 : nodes.size() / 2 + 1);
  }

  // Node 0, or 32 zero bytes for a tree without nodes. The tree stays usable.
  Digest root() const;
  // The root, releasing the tree.
  static Digest into_root(MerkleTree tree) { return tree.root(); }

  // Opens the queries (leaf indices in any order, repeats allowed).
  // cap_count sets the cap level: 0 below 2, else min(ceil(log2 cap_count),
  // log2 leaf_count). groups lists ascending leaf groups of group_rows leaves
  // whose rows the sources hold, group k at rows k * group_rows; they give
  // the opened values and, in a tree with left-out levels (where group_rows
  // must be 2^d), the subtrees to rebuild under leaf_tag. Errors: a query at
  // or past the leaf count (Merkle variant 0, the first in the given order),
  // a rebuilt subtree whose root the tree does not hold (variant 2), a query
  // whose group is missing (Invariant "fo21").
  Result<MerkleOpening> prove_batch(uint64_t cap_count, std::span<const RowSource> sources, uint8_t leaf_tag,
                                    std::span<const uint64_t> groups, uint64_t group_rows,
                                    std::span<const uint64_t> queries) const;

  std::span<const Digest> nodes() const { return nodes_; }
  uint64_t leaf_count() const { return leaf_count_; }
  uint64_t omitted_levels() const { return omitted_levels_; }
  bool built() const { return built_; }

 private:
  LargeArray<Digest> nodes_;
  uint64_t leaf_count_ = 0;
  uint64_t omitted_levels_ = 0;
  bool built_ = true;
};

// Fills nodes[w - 1 ..] (w = nodes.size() / 2 + 1, a power of two) upward to
// node 0 from the level already in place: subtrees of up to 1024 bottom nodes
// in parallel, then the levels above on the calling worker.
void hash_tree_levels(std::span<Digest> nodes);

// out[i] = the root over level[i 2^levels .. (i + 1) 2^levels), the levels
// between hashed as a tree's (pieces on the pool).
void hash_levels_up(std::span<const Digest> level, uint64_t levels, std::span<Digest> out);

// Levels a fold commitment leaves out: min(6, max(0, L - 16), L - c, L - a)
// for L = log_leaves, c = cap_level, a = log_inv_rate (each difference taken
// as 0 below 0). Trees of at most 2^16 leaves store every level.
uint64_t merkle_omitted_levels(uint64_t log_leaves, uint64_t cap_level, uint64_t log_inv_rate);

// The cap level of an opening: 0 for fewer than two queries, else
// min(log_leaves, ceil(log2 queries)).
uint64_t opening_cap_level(uint64_t queries, uint64_t log_leaves);

// v sorted ascending, repeats removed.
void sort_unique_indices(std::vector<uint64_t>& v);

// The queries checked against leaf_count in the given order (the first at or
// past it is Merkle variant 0), sorted ascending, repeats removed.
Result<std::vector<uint64_t>> sorted_query_indices(uint64_t leaf_count, std::span<const uint64_t> indices);

// The 2w - 1 digests, in heap order, of left-out subtree s: its leaves hashed
// from its rows when s is listed, else 32 zero bytes each; then its levels.
std::vector<Digest> rebuild_subtree(const SubtreeRows& context, uint64_t s);

}  // namespace morvat
