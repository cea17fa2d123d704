#pragma once

// What the lane NTT tests need of each lane field: the Cantor basis its
// transforms run over, and a cell's embedding into B128.

#include "field/binary_field.h"
#include "field/cantor_basis.h"
#include "field/subfield_embedding.h"

namespace morvat::testing {

template <class F>
struct Lane;
template <>
struct Lane<B32> {
  static CantorBasis<B32> basis() { return cantor_basis_b32(32).value(); }
  static B128 embed(B32 x) { return embed_b32_cell(x.v); }
};
template <>
struct Lane<B64> {
  static CantorBasis<B64> basis() { return cantor_basis_b64(64).value(); }
  static B128 embed(B64 x) { return embed_b64_cell(x.v); }
};
template <>
struct Lane<B128> {
  static CantorBasis<B128> basis() { return cantor_basis_b128(64).value(); }
  static B128 embed(B128 x) { return x; }
};

}  // namespace morvat::testing
