#pragma once

// The proof of the outer statement (zero knowledge only), as the proof
// carries it. Elements are in tower form.

#include <array>
#include <cstdint>
#include <vector>

#include "field/binary_field.h"

namespace morvat {

// The opened codeword positions of one committed row group.
struct OuterOpening {
  // Ascending and distinct positions.
  std::vector<uint32_t> indices;
  // For each position in order, the value of every row there, in row order.
  std::vector<B256> values;
  std::vector<uint8_t> siblings;  // 32-byte Merkle nodes
  std::vector<uint8_t> cap;       // 32-byte Merkle nodes of the cap level
  friend bool operator==(const OuterOpening&, const OuterOpening&) = default;
};

struct OuterProof {
  std::array<uint8_t, 32> aux_root;  // absorbed as "aux_root"
  std::vector<B256> w_coeffs;        // "outer_w": the proximity combination
  std::vector<B256> q_coeffs;        // "outer_q": the linear response
  std::vector<B256> p0_coeffs;       // "outer_p0": the quadratic response
  OuterOpening pad_opening;
  OuterOpening aux_opening;
  friend bool operator==(const OuterProof&, const OuterProof&) = default;
};

}  // namespace morvat
