#include "chiplets/ring/ntt_params.h"

#include "platform/internal_fault.h"

namespace morvat {

namespace {

// Hides a value from the optimiser so that a mask built from it stays a mask
// and is not turned back into a branch.
inline uint64_t value_barrier(uint64_t v) {
  __asm__ volatile("" : "+r"(v));
  return v;
}

// The table sizes (4 bytes an entry) must be representable, and q nonzero;
// only the library's own parameter sets reach here.
void check_table_params(const NttParams& p) {
  if (p.log2_n > 61 || p.q() == 0) internal_fault("ring parameters: log2_n above 61 or q zero");
}

}  // namespace

uint64_t coef_bits(uint32_t q) { return q == 0 ? 0 : 32 - static_cast<uint64_t>(__builtin_clz(q)); }

uint64_t barrett_reduce(const NttParams& params, uint64_t x) {
  const uint64_t q = params.q();
  const uint64_t estimate = static_cast<uint64_t>((static_cast<unsigned __int128>(x) * params.barrett) >> 64);
  const uint64_t t = x - q * estimate;
  const uint64_t d = t - q;
  // t >= q exactly when t - q does not wrap: the top bit of d is clear.
  const uint64_t take = value_barrier((d >> 63) ^ 1);
  const uint64_t mask = 0 - take;
  return (d & mask) | (t & ~mask);
}

uint64_t zeta_power(const NttParams& params, uint64_t e) {
  check_table_params(params);
  uint64_t base = params.zeta() % params.q();
  uint64_t result = 1;
  for (; e != 0; e >>= 1) {
    if (e & 1) result = barrett_reduce(params, result * base);
    base = barrett_reduce(params, base * base);
  }
  return result;
}

uint64_t bit_reverse(uint64_t i, uint64_t bits) {
  uint64_t r = 0;
  for (uint64_t b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
  return r;
}

std::vector<uint32_t> ntt_twiddle_table(const NttParams& params) {
  check_table_params(params);
  const uint64_t n = uint64_t{1} << params.log2_n;
  std::vector<uint32_t> t(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) t[i] = static_cast<uint32_t>(zeta_power(params, bit_reverse(i, params.log2_n)));
  return t;
}

std::vector<uint32_t> base_mul_gamma_table(const NttParams& params) {
  check_table_params(params);
  const uint64_t n = uint64_t{1} << params.log2_n;
  std::vector<uint32_t> t(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i)
    t[i] = static_cast<uint32_t>(zeta_power(params, 2 * bit_reverse(i, params.log2_n) + 1));
  return t;
}

}  // namespace morvat
