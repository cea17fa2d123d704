/*
 * Searches a fixed window for a generator of the 128-bit field's nonzero elements and tabulates
 * its repeated squares. The arithmetic stays in the tower basis; only the finished table is
 * converted to the polynomial basis.
 */
#include "chiplets/arith/exp_form.h"

#include "field/tower_basis.h"
#include "field/tower_mul.h"
#include "platform/prover_error.h"

namespace morvat {

namespace {
constexpr uint64_t kSearchWindow = 4096;
constexpr u128 kGroupOrder = ~u128{0};
}  // namespace

B128 exp_form_candidate(uint64_t j) { return B128{j, 1}; }

B128 tower_pow(B128 c, u128 e) {
  B128 y = B128::one();
  B128 b = c;
  while (e != 0) {
    if ((e & 1) != 0) y = b128_tower_mul(y, b);
    b = b128_tower_mul(b, b);
    e >>= 1;
  }
  return y;
}

bool is_primitive_tower(B128 c) {
  // The order of a nonzero c divides kGroupOrder, so a smaller order divides kGroupOrder / p for
  // some p here. Candidates are never zero, as one word is 1.
  for (u128 p : kExpFormPrimes)
    if (tower_pow(c, kGroupOrder / p) == B128::one()) return false;
  return true;
}

Result<B128> exp_form_generator() {
  for (uint64_t j = 0; j < kSearchWindow; ++j) {
    const B128 c = exp_form_candidate(j);
    if (is_primitive_tower(c)) return c;
  }
  return ProverError::protocol("exp_form", "no primitive element of GF(2^128)* in the search window");
}

std::array<B128, 128> exp_form_powers(B128 generator_tower) {
  std::array<B128, 128> powers;
  B128 p = generator_tower;
  for (size_t k = 0; k < 128; ++k) {
    powers[k] = tower_to_poly(p);
    p = b128_tower_mul(p, p);
  }
  return powers;
}

}  // namespace morvat
