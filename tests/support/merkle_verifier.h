#pragma once

// A verifier of Merkle batch openings written apart from the prover's tree:
// it hashes with the one-by-one BLAKE3 hasher, keeps the known nodes of each
// level in a map, and rebuilds the root from the opened rows, the siblings
// and the cap. It answers only whether the opening leads to the given root.

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "platform/blake3_hasher.h"

namespace morvat::testing {

using Node = std::array<uint8_t, 32>;

inline Node hash_leaf(std::span<const uint8_t> row, uint8_t tag) {
  return Blake3Hasher().update(row).update(&tag, 1).finalize();
}

inline Node hash_node(const Node& l, const Node& r) {
  const uint8_t tag = 0x01;
  return Blake3Hasher().update(l.data(), 32).update(r.data(), 32).update(&tag, 1).finalize();
}

// The root the opening implies, or none when it is malformed (streams too
// short or too long, repeated queries with different rows, a query outside
// the tree).
inline std::optional<Node> opening_root(uint64_t leaf_count, uint64_t cap_count, std::span<const uint64_t> queries,
                                        uint64_t row_bytes, uint8_t tag, std::span<const uint8_t> values,
                                        std::span<const uint8_t> siblings, std::span<const uint8_t> cap) {
  if (leaf_count == 0 || (leaf_count & (leaf_count - 1)) != 0) return std::nullopt;
  if (values.size() != queries.size() * row_bytes) return std::nullopt;
  std::map<uint64_t, Node> known;
  for (size_t i = 0; i < queries.size(); ++i) {
    if (queries[i] >= leaf_count) return std::nullopt;
    const Node leaf = hash_leaf(values.subspan(i * row_bytes, row_bytes), tag);
    auto [it, fresh] = known.emplace(queries[i], leaf);
    if (!fresh && it->second != leaf) return std::nullopt;
  }
  uint64_t log_leaves = 0;
  while ((uint64_t{1} << log_leaves) < leaf_count) ++log_leaves;
  uint64_t cap_log = 0;
  if (cap_count >= 2) {
    while ((uint64_t{1} << cap_log) < cap_count) ++cap_log;
    if (cap_log > log_leaves) cap_log = log_leaves;
  }
  size_t sib = 0;
  auto next_sibling = [&]() -> std::optional<Node> {
    if (sib + 32 > siblings.size()) return std::nullopt;
    Node n;
    std::memcpy(n.data(), siblings.data() + sib, 32);
    sib += 32;
    return n;
  };
  for (uint64_t level = log_leaves; level > cap_log; --level) {
    std::map<uint64_t, Node> up;
    for (auto it = known.begin(); it != known.end(); ++it) {
      const uint64_t i = it->first;
      if (up.count(i >> 1)) continue;
      Node l, r;
      auto other = known.find(i ^ 1);
      std::optional<Node> s;
      if (other == known.end()) {
        s = next_sibling();
        if (!s) return std::nullopt;
      }
      const Node& mate = other != known.end() ? other->second : *s;
      l = (i & 1) ? mate : it->second;
      r = (i & 1) ? it->second : mate;
      up[i >> 1] = hash_node(l, r);
    }
    known = std::move(up);
  }
  if (sib != siblings.size()) return std::nullopt;
  const uint64_t width = uint64_t{1} << cap_log;
  std::vector<Node> level(width);
  size_t c = 0;
  for (uint64_t j = 0; j < width; ++j) {
    auto it = known.find(j);
    if (it != known.end()) {
      level[j] = it->second;
    } else {
      if (c + 32 > cap.size()) return std::nullopt;
      std::memcpy(level[j].data(), cap.data() + c, 32);
      c += 32;
    }
  }
  if (c != cap.size()) return std::nullopt;
  while (level.size() > 1) {
    std::vector<Node> up(level.size() / 2);
    for (size_t j = 0; j < up.size(); ++j) up[j] = hash_node(level[2 * j], level[2 * j + 1]);
    level = std::move(up);
  }
  return level[0];
}

}  // namespace morvat::testing
