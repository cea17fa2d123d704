#pragma once

// Framing and hashing of Merkle leaves and nodes. Every hashed input ends in
// one domain tag byte, so the same bytes under another tag give an unrelated
// digest. Leaves and nodes are framed 64 at a time and hashed side by side
// (hash_many_single_chunk).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "field/binary_field.h"
#include "platform/blake3_hasher.h"

namespace morvat {

inline constexpr uint8_t kMerkleNodeTag = 0x01;   // left || right || 0x01
inline constexpr uint8_t kFoldGroupLeafTag = 0x02;  // unit rows of a committed fold group
inline constexpr uint8_t kRowLeafTag = 0x03;        // one column of committed element rows, tower form
inline constexpr uint8_t kFoldLayerLeafTag = 0x04;  // the values of one leaf of a folded layer

// One column of leaf rows as bytes: row i is data[i * width, (i + 1) * width).
// A leaf's bytes are its row of every source, sources in order.
struct RowSource {
  const uint8_t* data = nullptr;
  uint64_t len = 0;  // bytes available at data
  uint64_t width = 0;
};

// parents[j] = BLAKE3(children[2j] || children[2j + 1] || 0x01) for j <
// children.size() / 2; an odd last child is ignored. parents must hold that
// many digests (an internal fault otherwise).
void hash_node_pairs(std::span<const Digest> children, std::span<Digest> parents);

// out[i] = BLAKE3(row first_row + i of every source, in order || tag) for i <
// out.size(); with no source each leaf is the hash of the tag alone. scratch
// is the caller's framing buffer, kept between calls. A source shorter than
// the rows asked for is an internal fault.
void hash_leaf_rows(std::span<const RowSource> sources, uint8_t tag, uint64_t first_row, std::span<Digest> out,
                    std::vector<uint8_t>& scratch);

// out[i] = BLAKE3(tower(rows[0][start + i]) || ... || tower(rows[m - 1][start
// + i]) || 0x03), each element as its 32 canonical bytes; parallel over the
// leaves. Every row must reach start + out.size() (an internal fault
// otherwise).
void hash_element_leaves(std::span<Digest> out, uint64_t start, std::span<const std::span<const B256>> rows);

}  // namespace morvat
