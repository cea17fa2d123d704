/*
 * Builds binary Merkle trees over digests and answers batches of queries against them. A tree is
 * one array in heap order: the level of w nodes starts at index w - 1, the root is node 0, and the
 * leaves or lowest stored level fill the end. The lowest levels may be left out; the tree then
 * keeps the roots of the subtrees below, and prove_batch rebuilds the subtrees it needs from the
 * row sources and compares their roots with the stored ones before using them. The build functions
 * fill the bottom level first and then hash upwards, since each level reads the one below it.
 */
#include "commit/merkle_tree.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "platform/internal_fault.h"
#include "platform/parallel.h"

namespace morvat {
namespace {

constexpr uint64_t kSubtreeLeaves = 1024;  // parallel grain of the tree
constexpr size_t kLeafCopyPiece = 256;     // smallest piece of the bottom copy

// Zero and one are handled apart, since x - 1 would wrap at zero. For x = 5, x - 1 = 4 has 61
// leading zeros, which gives 3.
uint64_t ceil_log2(uint64_t x) { return x <= 1 ? 0 : 64 - static_cast<uint64_t>(std::countl_zero(x - 1)); }

// Index of v in the ascending list, none if absent.
std::optional<size_t> find_sorted(std::span<const uint64_t> list, uint64_t v) {
  auto it = std::lower_bound(list.begin(), list.end(), v);
  if (it == list.end() || *it != v) return std::nullopt;
  return static_cast<size_t>(it - list.begin());
}

void append(std::vector<uint8_t>& out, const Digest& d) { out.insert(out.end(), d.begin(), d.end()); }

}  // namespace

// The last w digests must be filled on entry; the w - 1 before them are overwritten. The lower
// levels are hashed as independent subtrees on the pool, the few levels above them by the calling
// thread.
void hash_tree_levels(std::span<Digest> nodes) {
  if (nodes.empty()) return;
  const uint64_t w = nodes.size() / 2 + 1;
  // Both tests are needed: 6 nodes give w = 4, a power of two, and only the size test turns them
  // down, while 5 nodes give w = 3 and fail the first.
  if (!std::has_single_bit(w) || nodes.size() != 2 * w - 1) internal_fault("hash_tree_levels: not a heap of 2w - 1");
  const uint64_t s = std::min(w, kSubtreeLeaves);
  const uint64_t subtrees = w / s;
  // Subtree t covers nodes [t * width, (t + 1) * width) of every level of
  // `width * subtrees` nodes down to its own root.
  par::for_each_index(subtrees, [&](size_t t) {
    // The level and the subtree's share of it halve together. With w = 4096 there are 4 subtrees
    // of 1024 leaves, and each climbs ten levels until its root is in the level of 4 nodes. The
    // ranges written by different subtrees never overlap.
    for (uint64_t level = w, width = s; width > 1; level /= 2, width /= 2) {
      std::span<const Digest> children = nodes.subspan(level - 1 + t * width, width);
      std::span<Digest> parents = nodes.subspan(level / 2 - 1 + t * width / 2, width / 2);
      hash_node_pairs(children, parents);
    }
  });
  // Starts from the level of subtree roots, so it must wait for the parallel part to end. With a
  // single subtree the root is already done and the loop does not run.
  for (uint64_t level = subtrees; level > 1; level /= 2)
    hash_node_pairs(nodes.subspan(level - 1, level), nodes.subspan(level / 2 - 1, level / 2));
}

// The leaves are padded with zero digests to a power of two: 5 leaves give w = 8 and 15 nodes. An
// empty input returns an empty tree, whose root() is the zero digest.
MerkleTree MerkleTree::build_layers(std::span<const Digest> leaves) {
  MerkleTree tree;
  const uint64_t n = leaves.size();
  if (n == 0) return tree;
  const uint64_t w = std::bit_ceil(n);
  tree.nodes_ = LargeArray<Digest>(2 * w - 1);
  std::span<Digest> bottom = tree.nodes_.span().subspan(w - 1, w);
  par::for_each_chunk(w, std::max<uint64_t>(kLeafCopyPiece, w / 64), [&](size_t lo, size_t hi) {
    // A piece may lie wholly in the padding; then copy_end is not above lo, and the test below
    // keeps the unsigned length from wrapping.
    const size_t copy_end = std::min<uint64_t>(hi, n);
    if (lo < copy_end) std::memcpy(bottom[lo].data(), leaves[lo].data(), 32 * (copy_end - lo));
    for (size_t j = std::max<size_t>(lo, n); j < hi; ++j) bottom[j].fill(0);
  });
  hash_tree_levels(tree.nodes_.span());
  // The padded width is kept, not the caller's count, so prove_batch accepts the indices of
  // padding leaves in its range check.
  tree.leaf_count_ = w;
  tree.omitted_levels_ = 0;
  tree.built_ = true;
  return tree;
}

namespace {

// e roots tile leaf_count leaves at the level, or no roots tile no leaves.
bool tiles(uint64_t leaf_count, uint64_t omitted_levels, uint64_t e) {
  if (e == 0 && leaf_count == 0) return true;
  // The shift is reached only with fewer than 64 omitted levels and enough factors of two, so it
  // loses no bits and never yields zero roots. 4096 leaves with 6 omitted levels need exactly 64
  // roots.
  return std::has_single_bit(leaf_count) && omitted_levels < 64 &&
         static_cast<uint64_t>(std::countr_zero(leaf_count)) >= omitted_levels && e == (leaf_count >> omitted_levels);
}

}  // namespace

Result<MerkleTree> MerkleTree::build_upper_layers(uint64_t leaf_count, uint64_t omitted_levels,
                                                  std::span<const Digest> roots) {
  const uint64_t e = roots.size();
  // Tested before the allocation, so that a wrong root count is reported with the caller's own
  // numbers and nothing is copied.
  if (!tiles(leaf_count, omitted_levels, e)) return MerkleError::subtree_tiling(e, leaf_count, omitted_levels);
  LargeArray<Digest> nodes;
  if (e != 0) {
    nodes = LargeArray<Digest>(2 * e - 1);
    // In pieces on the pool: one thread alone would copy (and fault in) a
    // few MiB while the others wait.
    Digest* bottom = nodes.data() + (e - 1);
    par::for_each_chunk(e, std::max<uint64_t>(kLeafCopyPiece, e / 64), [&](size_t lo, size_t hi) {
      std::memcpy(bottom[lo].data(), roots[lo].data(), 32 * (hi - lo));
    });
  }
  return build_upper_layers_in(leaf_count, omitted_levels, std::move(nodes));
}

// Takes over an array whose last e digests are the subtree roots, and hashes the upper levels in
// place without a copy. On a mismatch the array is dropped along with the error.
Result<MerkleTree> MerkleTree::build_upper_layers_in(uint64_t leaf_count, uint64_t omitted_levels,
                                                     LargeArray<Digest> nodes) {
  // An even array holds no whole heap: it is reported by its size.
  const uint64_t e = nodes.empty() ? 0 : nodes.size() % 2 == 0 ? nodes.size() : nodes.size() / 2 + 1;
  // The parity test is not redundant: an array of 4 digests for 4 leaves with nothing omitted
  // gives e = 4, which tiles, yet a heap over 4 leaves has 7 nodes.
  if (!tiles(leaf_count, omitted_levels, e) || (nodes.size() != 0 && nodes.size() % 2 == 0))
    return MerkleError::subtree_tiling(e, leaf_count, omitted_levels);
  MerkleTree tree;
  tree.nodes_ = std::move(nodes);
  hash_tree_levels(tree.nodes_.span());
  tree.leaf_count_ = leaf_count;
  tree.omitted_levels_ = omitted_levels;
  tree.built_ = true;
  return tree;
}

Digest MerkleTree::root() const {
  if (nodes_.empty()) return Digest{};
  if (!built_) internal_fault("MerkleTree::root called before build_layers");
  return nodes_[0];
}

// The smallest of four limits, each held at zero instead of going negative. With log_leaves 20,
// cap_level 8 and log_inv_rate 2 the limits are 6, 4, 12 and 18, so 4 levels are left out. Trees
// of up to 2^16 leaves omit nothing.
uint64_t merkle_omitted_levels(uint64_t log_leaves, uint64_t cap_level, uint64_t log_inv_rate) {
  const uint64_t above16 = log_leaves > 16 ? log_leaves - 16 : 0;
  const uint64_t below_cap = log_leaves > cap_level ? log_leaves - cap_level : 0;
  const uint64_t above_rate = log_leaves > log_inv_rate ? log_leaves - log_inv_rate : 0;
  return std::min({uint64_t{6}, above16, below_cap, above_rate});
}

// The cap is the first level with at least as many nodes as queries, but never below the leaves:
// 100 queries give level 7, 128 nodes. With fewer than two queries it is the root alone.
uint64_t opening_cap_level(uint64_t queries, uint64_t log_leaves) {
  if (queries < 2) return 0;
  return std::min(log_leaves, ceil_log2(queries));
}

void sort_unique_indices(std::vector<uint64_t>& v) {
  // Short lists are sorted by insertion in place, longer ones by the library; both give the same
  // ascending order, which std::unique needs to drop all repeats.
  if (v.size() <= 20) {
    for (size_t i = 1; i < v.size(); ++i)
      for (size_t j = i; j > 0 && v[j - 1] > v[j]; --j) std::swap(v[j - 1], v[j]);
  } else {
    std::sort(v.begin(), v.end());
  }
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// All indices are checked before anything is built, and the first bad one in the caller's order is
// reported. The walk depends on the result being ascending without repeats, both to spot sibling
// pairs and for its binary searches.
Result<std::vector<uint64_t>> sorted_query_indices(uint64_t leaf_count, std::span<const uint64_t> indices) {
  for (uint64_t q : indices)
    if (q >= leaf_count) return MerkleError::leaf_index_out_of_bounds(q, leaf_count);
  std::vector<uint64_t> out(indices.begin(), indices.end());
  sort_unique_indices(out);
  return out;
}

// Returns the whole heap of subtree s, with its root at index 0.
std::vector<Digest> rebuild_subtree(const SubtreeRows& context, uint64_t s) {
  const uint64_t w = context.leaves;
  if (w == 0 || !std::has_single_bit(w)) internal_fault("rebuild_subtree: leaves per subtree not a power of two");
  std::vector<Digest> nodes(2 * w - 1);
  std::span<Digest> bottom = std::span<Digest>(nodes).subspan(w - 1, w);
  // The sources hold rows for the listed subtrees only, packed one after another, so the first row
  // follows from the position k in the list and not from s itself.
  if (auto k = find_sorted(context.subtrees, s)) {
    std::vector<uint8_t> scratch;
    hash_leaf_rows(context.sources, context.leaf_tag, *k * w, bottom, scratch);
  }  // else: zero leaves, as value-initialised
  for (uint64_t level = w; level > 1; level /= 2)
    hash_node_pairs(std::span<const Digest>(nodes).subspan(level - 1, level),
                    std::span<Digest>(nodes).subspan(level / 2 - 1, level / 2));
  return nodes;
}

void hash_levels_up(std::span<const Digest> level, uint64_t levels, std::span<Digest> out) {
  // The right shift drops low bits, so 9 digests reduced by one level to 4 would pass the size
  // comparison; shifting back gives 8 and exposes the odd one.
  if (levels >= 64 || (level.size() >> levels) != out.size() || (out.size() << levels) != level.size())
    internal_fault("hash_levels_up: a level that does not halve to the output");
  if (levels == 0) {
    std::copy(level.begin(), level.end(), out.begin());
    return;
  }
  // Pieces of whole subtrees, each reduced in its own scratch: on the
  // worker's stack up to kSubtreeLeaves digests a piece, so that the commit
  // leaves nothing in the workers' heaps.
  const size_t per_piece = std::max<size_t>(1, kSubtreeLeaves >> levels);
  par::for_each_chunk(out.size(), per_piece, [&](size_t lo, size_t hi) {
    const size_t n = hi - lo, half = n << (levels - 1);
    Digest a_stack[kSubtreeLeaves / 2], b_stack[kSubtreeLeaves / 4];
    std::vector<Digest> a_heap, b_heap;
    Digest* from = a_stack;
    Digest* to = b_stack;
    // Happens above 10 levels, when even a single output has more than 1024 digests below it; 11
    // levels need 1024 slots after the first reduction.
    if (half > kSubtreeLeaves / 2) {
      a_heap.resize(half);
      b_heap.resize(half / 2);
      from = a_heap.data();
      to = b_heap.data();
    }
    hash_node_pairs(level.subspan(lo << levels, n << levels), std::span<Digest>(from, half));
    // The two buffers take turns as input and output. The first result fills the larger one, and
    // later results are at most half as wide, so each fits the smaller. After the last swap the
    // result is in `from`.
    for (size_t width = half; width > n; width /= 2) {
      hash_node_pairs(std::span<const Digest>(from, width), std::span<Digest>(to, width / 2));
      std::swap(from, to);
    }
    std::copy_n(from, n, out.begin() + static_cast<std::ptrdiff_t>(lo));
  });
}

namespace {

// The nodes of one rebuilt subtree that an opening reads: its heap indices
// ascending and their digests. A deep subtree is rebuilt whole but only
// these outlive the rebuild.
struct RebuiltNodes {
  std::vector<uint64_t> index;
  std::vector<Digest> digest;
};

// The siblings of the queries (local leaf indices, ascending, no repeats)
// inside a subtree of w leaves down to the level of `stop` nodes, and every
// node of that level when it lies inside the subtree (stop > 1).
RebuiltNodes needed_nodes(const std::vector<Digest>& heap, uint64_t w, uint64_t stop,
                          std::vector<uint64_t> level_list) {
  std::vector<uint64_t> wanted;
  for (uint64_t width = w; width > stop; width /= 2) {
    std::vector<uint64_t> next;
    next.reserve(level_list.size());
    for (size_t i = 0; i < level_list.size(); ++i) {
      const uint64_t q = level_list[i];
      // The list is ascending without repeats, so a sibling that is also present can only be the
      // next entry. Both children are then known and neither is wanted.
      if (i + 1 < level_list.size() && level_list[i + 1] == (q ^ 1))
        ++i;
      else
        wanted.push_back(width - 1 + (q ^ 1));
      next.push_back(q >> 1);
    }
    level_list = std::move(next);
  }
  // With stop at 1 the walk leaves the subtree at its root, which the tree itself stores. Above 1
  // the cap level lies inside the subtree, and its nodes may be read for the cap.
  if (stop > 1)
    for (uint64_t j = 0; j < stop; ++j) wanted.push_back(stop - 1 + j);
  // The indices were gathered from the leaves up, so those of later levels are smaller; node_at
  // searches this list by bisection and needs it ascending.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  RebuiltNodes out;
  out.digest.reserve(wanted.size());
  for (uint64_t i : wanted) out.digest.push_back(heap[i]);
  out.index = std::move(wanted);
  return out;
}

}  // namespace

// Checks the queries, rebuilds the omitted subtrees it needs, walks from the leaves to the cap
// collecting siblings, adds the cap nodes and last copies the row bytes. Nothing from a rebuilt
// subtree enters the opening until all the rebuilt roots have matched.
Result<MerkleOpening> MerkleTree::prove_batch(uint64_t cap_count, std::span<const RowSource> sources,
                                              uint8_t leaf_tag, std::span<const uint64_t> groups,
                                              uint64_t group_rows, std::span<const uint64_t> queries) const {
  if (omitted_levels_ == 0 && !nodes_.empty() && !built_)
    internal_fault("MerkleTree::prove_batch called before build_layers");
  Result<std::vector<uint64_t>> sorted = sorted_query_indices(leaf_count_, queries);
  if (!sorted) return std::move(sorted).error();
  std::vector<uint64_t> level_list = std::move(sorted).value();
  MerkleOpening opening;
  // A tree without leaves has already refused any query above, so this empty opening answers an
  // empty batch.
  if (leaf_count_ == 0) return opening;
  if (group_rows == 0) internal_fault("MerkleTree::prove_batch: zero rows per group");

  const uint64_t log_leaves = static_cast<uint64_t>(std::countr_zero(leaf_count_));
  const uint64_t cap_log = opening_cap_level(cap_count, log_leaves);
  const uint64_t cap_width = uint64_t{1} << cap_log;

  // Left-out subtrees the walk needs, rebuilt and checked against the tree.
  const uint64_t d = omitted_levels_;
  const uint64_t stored = leaf_count_ >> d;  // width of the stored bottom level
  std::vector<uint64_t> rebuilt_ids;
  std::vector<RebuiltNodes> rebuilt;
  if (d > 0) {
    // The groups list serves both as the list of subtrees with rows and as the row lookup at the
    // end, so a group must be exactly one omitted subtree.
    if (group_rows != (uint64_t{1} << d)) return MerkleError::no_level_below(d);
    if (nodes_.size() != 2 * stored - 1) internal_fault("MerkleTree::prove_batch: tree holds no stored level");
    // The cap lies below the stored levels, so its nodes come from all subtrees, queried or not.
    // 64 leaves with 4 omitted levels store 4 nodes; a cap of 8 then rebuilds all 4 subtrees with
    // stop = 2.
    if (stored < cap_width) {
      for (uint64_t t = 0; t < stored; ++t) rebuilt_ids.push_back(t);
    } else {
      // The queries are ascending, so those of one subtree are adjacent and comparing with the
      // last id is enough to avoid repeats. The ids stay sorted for find_sorted.
      for (uint64_t q : level_list)
        if (rebuilt_ids.empty() || rebuilt_ids.back() != (q >> d)) rebuilt_ids.push_back(q >> d);
    }
    const uint64_t w = uint64_t{1} << d;
    const uint64_t stop = cap_width > stored ? cap_width / stored : 1;  // the walk's last level inside a subtree
    const SubtreeRows context{w, groups, sources, leaf_tag};
    struct Rebuilt {
      Digest root;
      RebuiltNodes nodes;
    };
    std::vector<Rebuilt> done = par::collect(rebuilt_ids.size(), [&](size_t i) {
      const uint64_t t = rebuilt_ids[i];
      const std::vector<Digest> heap = rebuild_subtree(context, t);
      // Cuts out the queries of subtree t, which become leaf indices local to it. The range is
      // empty for a subtree rebuilt only for the cap.
      auto lo = std::lower_bound(level_list.begin(), level_list.end(), t * w);
      auto hi = std::lower_bound(lo, level_list.end(), (t + 1) * w);
      std::vector<uint64_t> local;
      local.reserve(static_cast<size_t>(hi - lo));
      for (auto it = lo; it != hi; ++it) local.push_back(*it - t * w);
      return Rebuilt{heap[0], needed_nodes(heap, w, stop, std::move(local))};
    });
    for (size_t i = 0; i < rebuilt_ids.size(); ++i)
      if (done[i].root != nodes_[stored - 1 + rebuilt_ids[i]])
        return MerkleError::subtree_root_mismatch(rebuilt_ids[i]);
    rebuilt.reserve(done.size());
    for (Rebuilt& r : done) rebuilt.push_back(std::move(r.nodes));
  }

  // The digest of node `index` of the level of `width` nodes.
  auto node_at = [&](uint64_t width, uint64_t index) -> Result<Digest> {
    if (width <= stored) {
      check_index(width - 1 + index, nodes_.size());
      return nodes_[width - 1 + index];
    }
    // Below the stored levels an index splits into a subtree and a place in its heap. With 4
    // stored nodes, node 13 of the level of 16 has span 4, lies in subtree 3 and is its heap node
    // 3 + 1 = 4.
    const uint64_t span = width / stored;
    const uint64_t t = index / span;
    auto k = find_sorted(rebuilt_ids, t);
    if (!k) return MerkleError::subtree_root_mismatch(t);
    const RebuiltNodes& r = rebuilt[*k];
    auto p = find_sorted(r.index, span - 1 + (index - t * span));
    if (!p) internal_fault("MerkleTree::prove_batch: a node the walk reads was not kept");
    return r.digest[*p];
  };

  for (uint64_t width = leaf_count_; width > cap_width; width /= 2) {
    std::vector<uint64_t> next;
    next.reserve(level_list.size());
    for (size_t i = 0; i < level_list.size(); ++i) {
      const uint64_t q = level_list[i];
      if (i + 1 < level_list.size() && level_list[i + 1] == (q ^ 1)) {
        ++i;
      } else {
        Result<Digest> sib = node_at(width, q ^ 1);
        // Siblings are appended as the walk meets them, which fixes their order in the proof: by
        // level from the leaves up, ascending within a level.
        if (!sib) return std::move(sib).error();
        append(opening.siblings, *sib);
      }
      next.push_back(q >> 1);
    }
    level_list = std::move(next);
  }
  // After the walk level_list holds the cap nodes above the queries. They follow from the opened
  // rows and siblings and are skipped; without queries the whole cap is written.
  for (uint64_t j = 0; j < cap_width; ++j) {
    if (std::binary_search(level_list.begin(), level_list.end(), j)) continue;
    Result<Digest> c = node_at(cap_width, j);
    if (!c) return std::move(c).error();
    append(opening.cap, *c);
  }

  uint64_t row_bytes = 0;
  for (const RowSource& s : sources) row_bytes += s.width;
  opening.values.reserve(row_bytes * queries.size());
  // Goes through the caller's list and not the sorted one, so order and repeats survive in the
  // values.
  for (uint64_t q : queries) {
    auto p = find_sorted(groups, q / group_rows);
    if (!p) return ProverError::invariant("fo21");
    // Turns a leaf index into a row of the packed sources. With groups 3 and 9 of 64 rows, leaf
    // 600 is row 24 of group 9, which is second in the list, so its row is 64 + 24 = 88. A leaf of
    // an unlisted group has no row to open and ends in the error above.
    const uint64_t row = *p * group_rows + q % group_rows;
    for (const RowSource& s : sources) {
      if (s.width == 0) continue;
      if ((row + 1) * s.width > s.len) internal_fault("MerkleTree::prove_batch: a source is shorter than its rows");
      opening.values.insert(opening.values.end(), s.data + row * s.width, s.data + (row + 1) * s.width);
    }
  }
  return opening;
}

}  // namespace morvat
