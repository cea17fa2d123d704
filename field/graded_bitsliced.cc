/*
 * Multiplies 64 pairs of polynomials at once: AND multiplies the coefficients of all instances,
 * XOR adds them, and the monomial table tells which word a product lands in.
 */
#include "field/graded_bitsliced.h"

#include "platform/internal_fault.h"

namespace morvat {
namespace {

constexpr uint64_t degree(unsigned m) { return kGradedMonomialTable[4 + m]; }
constexpr uint64_t v_exponent(unsigned m) { return kGradedMonomialTable[14 + m]; }
constexpr uint64_t first_index(uint64_t d) { return kGradedMonomialTable[d]; }

}  // namespace

GradedBitsliced add_b256_array10(const GradedBitsliced& a, const GradedBitsliced& b) {
  GradedBitsliced r;
  for (unsigned i = 0; i < 40; ++i) r[i] = a[i] ^ b[i];
  return r;
}

GradedBitsliced graded_product_bitsliced(const GradedBitsliced& a, const GradedBitsliced& b) {
  GradedBitsliced r{};
  // Products that overflow the degree table are only an error when both words
  // are non-zero; collect that without branching on the data.
  uint64_t overflow = 0;
  for (unsigned i = 0; i < 4; ++i) {
    for (unsigned l = 0; i + l < 4; ++l) {
      for (unsigned j = 0; j < 10; ++j) {
        const uint64_t x = a[10 * i + j];
        for (unsigned k = 0; k < 10; ++k) {
          const uint64_t y = b[10 * l + k];
          const uint64_t d = degree(j) + degree(k);
          if (d > 3) {
            // Whole words are tested, so x = 1 and y = 2 count though no instance has both bits.
            overflow |= uint64_t{x != 0} & uint64_t{y != 0};
            continue;
          }
          // For j = 2 (v) and k = 4 (u v), d = 3 and the v exponents add to 2, giving 6 + 2 = 8,
          // the monomial u v^2.
          r[10 * (i + l) + first_index(d) + v_exponent(j) + v_exponent(k)] ^= x & y;
        }
      }
    }
  }
  if (overflow) internal_fault("graded product degree above 3");
  return r;
}

}  // namespace morvat
