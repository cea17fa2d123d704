// AVX2 twin of the members' table sums of the packed-bit materialisation: a
// B256 sum in one 256-bit register, one load and one XOR per table entry,
// summed in the outputs themselves (no copy of the witness-weighted sums is
// left on the stack).
// Entered only at the AVX2 kernel level or above.

#include <immintrin.h>

#include "platform/cpu_features.h"
#include "sumcheck/packed_bit_kernel.h"

MORVAT_BEGIN_AVX2_KERNELS

namespace morvat::detail {

void sum_member_tables_avx2(const B256* tables, const uint8_t* bytes, uint64_t groups, uint64_t rows,
                            std::span<const uint8_t> bits, std::span<const std::span<B256>> outs, uint64_t row) {
  const size_t members = outs.size();
  auto at = [&](size_t m, uint64_t r) { return reinterpret_cast<__m256i*>(outs[m].data() + row + r); };
  if (groups == 0) {
    for (uint64_t r = 0; r < rows; ++r)
      for (size_t m = 0; m < members; ++m) _mm256_storeu_si256(at(m, r), _mm256_setzero_si256());
    return;
  }
  for (uint64_t g = 0; g < groups; ++g) {
    const __m256i* t = reinterpret_cast<const __m256i*>(tables + 256 * g);
    for (uint64_t r = 0; r < rows; ++r) {
      const uint8_t* b = bytes + (r * groups + g) * 64;
      for (size_t m = 0; m < members; ++m) {
        const __m256i v = _mm256_load_si256(t + b[bits[m]]);
        __m256i* o = at(m, r);
        _mm256_storeu_si256(o, g == 0 ? v : _mm256_xor_si256(_mm256_loadu_si256(o), v));
      }
    }
  }
}

}  // namespace morvat::detail

MORVAT_END_AVX2_KERNELS
