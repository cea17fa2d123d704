#pragma once

// The exponent form of the Modexp chiplet: an integer v is carried as g^v for
// a primitive element g of B128, so that integer sums become field products.
// g is the first candidate of a fixed search window that no prime factor of
// 2^128 - 1 rejects; its powers g^(2^k) are the weights of the chiplet's
// exponent chains.

#include <array>
#include <cstdint>

#include "field/binary_field.h"
#include "platform/result.h"

namespace morvat {

using u128 = unsigned __int128;

// The prime factors of 2^128 - 1, in the order the search tests them; their
// product is 2^128 - 1.
inline constexpr std::array<u128, 9> kExpFormPrimes = {3, 5, 17, 257, 641, 65537, 274177, 6700417,
                                                       67280421310721ull};

// Candidate j of the window (j < 4096), in the tower basis: X_6 plus the
// element whose low tower coordinates are the bits of j (high word 1, low j).
B128 exp_form_candidate(uint64_t j);

// c^e in the tower basis, right to left.
B128 tower_pow(B128 c, u128 e);

// Whether c (tower basis) generates B128*: no c^((2^128 - 1) / p) is one.
bool is_primitive_tower(B128 c);

// The first primitive candidate, in the tower basis; ("exp_form", "no
// primitive element of GF(2^128)* in the search window") when none is.
Result<B128> exp_form_generator();

// P_k = g^(2^k) for k = 0 .. 127, in the polynomial basis (g in the tower
// basis).
std::array<B128, 128> exp_form_powers(B128 generator_tower);

}  // namespace morvat
