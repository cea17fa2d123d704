#pragma once

// Cantor bases: beta_0 = 1 and beta_i^2 + beta_i = beta_(i-1), of each field
// width. There is one chain: every width's basis is a prefix of it in that
// width's polynomial form, so span(beta_0 .. beta_(d-1)) is the same set of
// field elements whichever width holds it. Of the two roots of each step the
// chain takes the one whose tower coordinate 0 is zero.

#include <array>
#include <cstdint>

#include "field/binary_field.h"
#include "platform/result.h"

namespace morvat {

template <class F>
struct CantorBasis {
  std::array<F, 64> elements{};  // slots from dim on are zero
  uint64_t dim = 0;

  const F& operator[](uint64_t i) const { return elements[i]; }
  friend bool operator==(const CantorBasis&, const CantorBasis&) = default;
};

struct CantorError {
  enum class Kind : uint8_t {
    DimensionOutOfRange = 0,  // requested, limit
    NoNextElement = 1,        // step
  };
  Kind kind = Kind::DimensionOutOfRange;
  uint64_t requested = 0;
  uint64_t limit = 0;
  uint64_t step = 0;

  static CantorError dimension_out_of_range(uint64_t requested, uint64_t limit) {
    return {Kind::DimensionOutOfRange, requested, limit, 0};
  }
  static CantorError no_next_element(uint64_t step) { return {Kind::NoNextElement, 0, 0, step}; }
  friend bool operator==(const CantorError&, const CantorError&) = default;
};

// Largest dimension of each width.
inline constexpr uint64_t kCantorLimitB8 = 8;
inline constexpr uint64_t kCantorLimitB16 = 16;
inline constexpr uint64_t kCantorLimitB32 = 32;
inline constexpr uint64_t kCantorLimitB64 = 64;
inline constexpr uint64_t kCantorLimitB128 = 64;
inline constexpr uint64_t kCantorLimitB256 = 64;

// beta_0 .. beta_(dim-1) of each width; dim 0 or above the limit is refused.
// No allocation; callable from any thread.
Result<CantorBasis<B8>, CantorError> cantor_basis_b8(uint64_t dim);
Result<CantorBasis<B16>, CantorError> cantor_basis_b16(uint64_t dim);
Result<CantorBasis<B32>, CantorError> cantor_basis_b32(uint64_t dim);
Result<CantorBasis<B64>, CantorError> cantor_basis_b64(uint64_t dim);
Result<CantorBasis<B128>, CantorError> cantor_basis_b128(uint64_t dim);
// The B128 chain with zero t coefficients.
Result<CantorBasis<B256>, CantorError> cantor_basis_b256(uint64_t dim);

}  // namespace morvat
