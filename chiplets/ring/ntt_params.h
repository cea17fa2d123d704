#pragma once

// The rings of the lattice standards FIPS 203 (ML-KEM, q = 3329) and FIPS 204
// (ML-DSA, q = 8380417) as the ring chiplets see them: the parameter record
// of an NTT catalogue entry, reduction modulo q, and the two tables a chiplet
// pins into its fixed columns (the layer twiddles and the base-case
// multiplication factors). Tables are computed while a chiplet is built,
// never on the proving path.

#include <array>
#include <cstdint>
#include <vector>

namespace morvat {

struct NttParams {
  uint64_t log2_n = 0;      // 2^log2_n NTT-domain slots, the length of every table
  uint64_t barrett = 0;     // floor(2^64 / q)
  uint64_t q_and_zeta = 0;  // zeta << 32 | q; zeta has order 2^(log2_n + 1) mod q
  uint64_t n_inv = 0;       // (2^log2_n)^-1 mod q
  uint64_t mac_outputs = 0;  // outputs of the NTT chiplet's multiply-accumulate step, 0 for none

  uint32_t q() const { return static_cast<uint32_t>(q_and_zeta); }
  uint32_t zeta() const { return static_cast<uint32_t>(q_and_zeta >> 32); }
  friend bool operator==(const NttParams&, const NttParams&) = default;
};

inline constexpr uint32_t kMlKemQ = 3329;
inline constexpr uint32_t kMlDsaQ = 8380417;

// The FIPS 203 ring words (the PolyArith chiplet's ring, and the first NTT
// entry without its multiply-accumulate step).
inline constexpr NttParams kMlKemRing = {7, 0x13afb7680bb054, uint64_t{17} << 32 | kMlKemQ, 3303, 0};

// The four NTT catalogue entries, in catalogue order: FIPS 203 without a
// multiply-accumulate step, then FIPS 204 with 4, 6 and 8 outputs.
inline constexpr std::array<NttParams, 4> kNttCatalogParams = {{
    kMlKemRing,
    {8, 0x200801c0601, uint64_t{1753} << 32 | kMlDsaQ, 8347681, 4},
    {8, 0x200801c0601, uint64_t{1753} << 32 | kMlDsaQ, 8347681, 6},
    {8, 0x200801c0601, uint64_t{1753} << 32 | kMlDsaQ, 8347681, 8},
}};

// The bit length of q: 12 for 3329, 23 for 8380417. Every coefficient column,
// bit range and gadget width of the ring chiplets derives from it.
uint64_t coef_bits(uint32_t q);

// x mod q for a product x of two values below q: one Barrett estimate and one
// conditional subtraction selected by mask, without a data-dependent branch.
uint64_t barrett_reduce(const NttParams& params, uint64_t x);

// zeta^e mod q by square-and-multiply from the least significant bit, every
// product reduced by barrett_reduce.
uint64_t zeta_power(const NttParams& params, uint64_t e);

// bitrev over the low `bits` bits.
uint64_t bit_reverse(uint64_t i, uint64_t bits);

// Entry i = zeta^bitrev(i) mod q (entry 0 is 1): the layer twiddles in the
// order the transform loops take them.
std::vector<uint32_t> ntt_twiddle_table(const NttParams& params);

// Entry i = zeta^(2 bitrev(i) + 1) mod q: for the FIPS 203 ring, the factor
// gamma_i of coefficient pair i in the base-case product modulo X^2 - gamma_i.
std::vector<uint32_t> base_mul_gamma_table(const NttParams& params);

}  // namespace morvat
