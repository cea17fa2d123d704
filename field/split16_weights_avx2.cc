// AVX2 split-form weighted sums. Entered only after
// cpu_features().has_avx2_kernels() (through the AVX2 kernel level).

#include <immintrin.h>

#include "field/split16_avx2.h"
#include "field/split16_weights.h"
#include "platform/cpu_features.h"

MORVAT_BEGIN_AVX2_KERNELS

namespace morvat::detail {
namespace {

using split16::apply;
using split16::ld;
using split16::load_tables;
using split16::st;
using split16::Tables;

}  // namespace

void split16_weight_indices_avx2(const B16* values, size_t units, uint8_t* out) {
  const __m256i gather = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10,
                                          12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  const __m256i nib = _mm256_set1_epi8(0x0f);
  for (size_t q = 0; q < units; ++q) {
    const __m256i x = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(ld(values + 16 * q), gather), 0xd8);
    const __m256i xs = _mm256_permute2x128_si256(x, x, 0x01);
    uint8_t* o = out + kSplit16IndexBytes * q;
    st(o, _mm256_and_si256(x, nib));
    st(o + 32, _mm256_and_si256(_mm256_srli_epi16(x, 4), nib));
    st(o + 64, _mm256_and_si256(xs, nib));
    st(o + 96, _mm256_and_si256(_mm256_srli_epi16(xs, 4), nib));
  }
}

// Two runs a pass, their eight tables of one map held in registers, so that
// each accumulator unit is read and written once for two runs; the tables
// serve every set of runs before the next map's are read. The runs' tables
// are read in order, the next pair's fetched ahead, and the caller's next
// tables a few lines a map.
void split16_weigh_avx2(uint8_t* const* acc, size_t blocks, size_t acc_stride, size_t maps,
                        const uint8_t* const* indices, size_t stride, const SplitMulTable16* const* tables,
                        size_t count, size_t units, const void* ahead, size_t ahead_bytes) {
  const char* next = static_cast<const char*>(ahead);
  const size_t passes = (count + 1) / 2 * maps;
  const size_t lines = (ahead_bytes + 63) / 64, per_pass = passes == 0 ? 0 : (lines + passes - 1) / passes;
  size_t fetched = 0;
  for (size_t t = 0; t < count; t += 2) {
    const bool pair = t + 1 < count;
    for (size_t j = 0; j < maps; ++j) {
      for (size_t n = t + 2; n < t + 4 && n < count; ++n) {
        _mm_prefetch(reinterpret_cast<const char*>(&tables[n][j]), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(&tables[n][j]) + 64, _MM_HINT_T0);
      }
      for (size_t l = 0; l < per_pass && fetched < lines; ++l, ++fetched) _mm_prefetch(next + 64 * fetched, _MM_HINT_T0);
      const Tables p = load_tables(tables[t][j]);
      if (pair) {
        const Tables r = load_tables(tables[t + 1][j]);
        for (size_t b = 0; b < blocks; ++b) {
          uint8_t* a = acc[b] + j * acc_stride;
          const uint8_t* ip = indices[b] + t * stride;
          const uint8_t* ir = ip + stride;
          for (size_t q = 0; q < units; ++q) {
            const size_t o = kSplit16IndexBytes * q;
            st(a + 32 * q, _mm256_xor_si256(ld(a + 32 * q), _mm256_xor_si256(apply(p, ip + o), apply(r, ir + o))));
          }
        }
      } else {
        for (size_t b = 0; b < blocks; ++b) {
          uint8_t* a = acc[b] + j * acc_stride;
          const uint8_t* ip = indices[b] + t * stride;
          for (size_t q = 0; q < units; ++q) st(a + 32 * q, _mm256_xor_si256(ld(a + 32 * q), apply(p, ip + kSplit16IndexBytes * q)));
        }
      }
    }
  }
}

void split16_units_to_values_avx2(const uint8_t* units, size_t count, uint16_t* out, size_t stride) {
  // The inverse of the gather: the unit's two 8-value halves, each low byte
  // beside its high byte.
  const __m256i scatter = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10,
                                           3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  alignas(32) uint16_t v[16];
  for (size_t q = 0; q < count; ++q) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(v),
                       _mm256_shuffle_epi8(_mm256_permute4x64_epi64(ld(units + 32 * q), 0xd8), scatter));
    uint16_t* o = out + 16 * q * stride;
    if (stride == 1) {
      for (size_t i = 0; i < 16; ++i) o[i] = v[i];
    } else {
      for (size_t i = 0; i < 16; ++i) o[i * stride] = v[i];
    }
  }
}

}  // namespace morvat::detail

MORVAT_END_AVX2_KERNELS
