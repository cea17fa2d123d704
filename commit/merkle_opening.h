#pragma once

// The answer of a Merkle tree to a batch of queries, as the proof carries it.

#include <cstdint>
#include <vector>

namespace morvat {

struct MerkleOpening {
  // For each query in the order given (repeats kept), its row bytes in every
  // row source, sources in order.
  std::vector<uint8_t> values;
  // 32-byte sibling digests, level by level from the leaves up, ascending
  // node index within a level.
  std::vector<uint8_t> siblings;
  // 32-byte digests of the cap level in ascending index, without the nodes
  // the queries already determine.
  std::vector<uint8_t> cap;
  friend bool operator==(const MerkleOpening&, const MerkleOpening&) = default;
};

}  // namespace morvat
