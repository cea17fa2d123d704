#include "field/cantor_basis.h"

#include "field/tower_basis.h"
#include "platform/internal_fault.h"

namespace morvat {
namespace {

// Leading set bit, or -1 for zero.
int top_bit(const B128& v) {
  if (v.hi) return 127 - __builtin_clzll(v.hi);
  if (v.lo) return 63 - __builtin_clzll(v.lo);
  return -1;
}

// Solves x^2 + x = c in B128 tower coordinates for c of trace 0, choosing the
// root with coordinate 0 clear: x^2 + x is GF(2)-linear with kernel {0, 1}, so
// on span(T_1 .. T_127) it is a bijection onto the trace-0 hyperplane.
class ChainSolver {
 public:
  ChainSolver() {
    for (unsigned i = 1; i < 128; ++i) {
      const B128 t = TOWER_TO_POLY[i];
      B128 image = poly_to_tower(t.square() + t);
      B128 unknowns = detail::unit_b128(i);
      for (int b = top_bit(image); b >= 0; b = top_bit(image)) {
        if (!has_pivot_[b]) {
          has_pivot_[b] = true;
          pivot_[b] = image;
          pivot_unknowns_[b] = unknowns;
          break;
        }
        image += pivot_[b];
        unknowns += pivot_unknowns_[b];
      }
    }
  }

  // The root in tower coordinates; c must have trace 0.
  B128 solve(B128 c) const {
    B128 x{};
    for (int b = top_bit(c); b >= 0; b = top_bit(c)) {
      if (!has_pivot_[b]) internal_fault("Cantor step: right-hand side outside the image of x^2 + x");
      c += pivot_[b];
      x += pivot_unknowns_[b];
    }
    return x;
  }

 private:
  std::array<B128, 128> pivot_{};
  std::array<B128, 128> pivot_unknowns_{};
  std::array<bool, 128> has_pivot_{};
};

// The chain beta_0 .. beta_63 in B128 tower coordinates. Every element lies in
// the 64-bit subfield, where the chain ends (beta_63 has trace 1 there).
struct Chain {
  std::array<B128, 64> tower{};
  Chain() {
    const ChainSolver solver;
    tower[0] = B128::one();
    for (unsigned i = 1; i < 64; ++i) tower[i] = solver.solve(tower[i - 1]);
  }
};

const Chain& chain() {
  static const Chain c;
  return c;
}

// Absolute trace of an element of the subfield of w bits (w = 8 .. 128), from
// its tower coordinates w - 3 and w - 1. A B128 element's trace in B256 is 0.
bool trace_in_width(const B128& tower, unsigned w) {
  if (w > 128) return false;
  return detail::bit_of(tower, w - 3) != detail::bit_of(tower, w - 1);
}

template <class F, class ToPoly>
Result<CantorBasis<F>, CantorError> build(uint64_t dim, uint64_t limit, unsigned width, ToPoly to_poly) {
  if (dim == 0 || dim > limit) return CantorError::dimension_out_of_range(dim, limit);
  const Chain& c = chain();
  CantorBasis<F> basis;
  basis.elements[0] = to_poly(c.tower[0]);
  for (uint64_t i = 1; i < dim; ++i) {
    if (trace_in_width(c.tower[i - 1], width)) return CantorError::no_next_element(i);
    basis.elements[i] = to_poly(c.tower[i]);
  }
  basis.dim = dim;
  return basis;
}

}  // namespace

Result<CantorBasis<B8>, CantorError> cantor_basis_b8(uint64_t dim) {
  return build<B8>(dim, kCantorLimitB8, 8, [](const B128& t) { return B8{tower_to_b8(static_cast<uint8_t>(t.lo))}; });
}

Result<CantorBasis<B16>, CantorError> cantor_basis_b16(uint64_t dim) {
  return build<B16>(dim, kCantorLimitB16, 16,
                    [](const B128& t) { return B16{tower_to_b16(static_cast<uint16_t>(t.lo))}; });
}

Result<CantorBasis<B32>, CantorError> cantor_basis_b32(uint64_t dim) {
  return build<B32>(dim, kCantorLimitB32, 32,
                    [](const B128& t) { return B32{tower_to_b32(static_cast<uint32_t>(t.lo))}; });
}

Result<CantorBasis<B64>, CantorError> cantor_basis_b64(uint64_t dim) {
  return build<B64>(dim, kCantorLimitB64, 64, [](const B128& t) { return B64{tower_to_b64(t.lo)}; });
}

Result<CantorBasis<B128>, CantorError> cantor_basis_b128(uint64_t dim) {
  return build<B128>(dim, kCantorLimitB128, 128, [](const B128& t) { return tower_to_poly(t); });
}

Result<CantorBasis<B256>, CantorError> cantor_basis_b256(uint64_t dim) {
  return build<B256>(dim, kCantorLimitB256, 256, [](const B128& t) { return B256::from_b128(tower_to_poly(t)); });
}

}  // namespace morvat
