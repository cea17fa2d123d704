// The AVX2 gather of a kernel's columns at an interpolation point.

#include <immintrin.h>

#include "chiplets/arith/lane_pair_ops.h"
#include "field/clmul_avx2.h"
#include "platform/cpu_features.h"
#include "platform/internal_fault.h"

MORVAT_BEGIN_AVX2_KERNELS

namespace morvat::detail::lane {
namespace {

using namespace avx2;

// The two B128 halves of a ymm (c0 and c1 of one lane) times s.
[[gnu::always_inline]] inline __m256i scale_halves(__m256i v, const Op& s) { return avx2::mul(op(v), s); }

}  // namespace

bool bring_values_avx2(std::span<const uint32_t> columns, std::span<const ColumnPair> pairs, const B128& step,
                       size_t b, B256Pair* values, B256Pair* slopes) {
  const size_t n = columns.size();
  if (n == 0) return true;
  check_index(columns[n - 1], pairs.size());  // ascending: the last is the largest
  const Op s = op(bcast(step));
  __m256i high = _mm256_setzero_si256();
  // The high 128 bits of each stored ymm are a c1 half.
  auto track = [&](__m256i a, __m256i c) { high = _mm256_or_si256(high, _mm256_or_si256(a, c)); };
  // Points 0 and 1 are the row values themselves. The slopes are not written here; point 2 is what
  // fills them.
  if (b < 2) {
    for (size_t i = 0; i < n; ++i) {
      const B256Pair& y = b == 0 ? pairs[columns[i]].y0 : pairs[columns[i]].y1;
      const __m256i a = load(&y.first), c = load(&y.second);
      store(&values[i].first, a);
      store(&values[i].second, c);
      track(a, c);
    }
  } else if (b == 2) {
    // With p_1 = 1 the line y0 + p (y0 + y1) equals y1 at point 1, so the value at point 2 is y1
    // plus step times the slope y0 + y1. It is built from the pairs and not from values, so points
    // 0 and 1 need not have run before.
    for (size_t i = 0; i < n; ++i) {
      const ColumnPair& y = pairs[columns[i]];
      const __m256i y1a = load(&y.y1.first), y1b = load(&y.y1.second);
      const __m256i da = x2(load(&y.y0.first), y1a), db = x2(load(&y.y0.second), y1b);
      store(&slopes[i].first, da);
      store(&slopes[i].second, db);
      const __m256i va = x2(y1a, scale_halves(da, s)), vb = x2(y1b, scale_halves(db, s));
      store(&values[i].first, va);
      store(&values[i].second, vb);
      track(va, vb);
    }
  } else if (b % 2 == 1) {
    // Odd points add the slope once and ignore step, so they rely on p_b + p_(b-1) being 1, as for
    // 2 and 3, whose bits differ in the lowest place.
    for (size_t i = 0; i < n; ++i) {
      const __m256i va = x2(load(&values[i].first), load(&slopes[i].first));
      const __m256i vb = x2(load(&values[i].second), load(&slopes[i].second));
      store(&values[i].first, va);
      store(&values[i].second, vb);
      track(va, vb);
    }
  } else {
    // Even points from 4 on need the product: with points numbered by their bits, going from 3 to
    // 4 is a step of 3 xor 4 = 7.
    for (size_t i = 0; i < n; ++i) {
      const __m256i va = x2(load(&values[i].first), scale_halves(load(&slopes[i].first), s));
      const __m256i vb = x2(load(&values[i].second), scale_halves(load(&slopes[i].second), s));
      store(&values[i].first, va);
      store(&values[i].second, vb);
      track(va, vb);
    }
  }
  // The low halves are c0 and may hold anything; testz gives 1 just when the gathered c1 halves
  // are all zero.
  const __m128i h = _mm256_extracti128_si256(high, 1);
  return _mm_testz_si128(h, h) != 0;
}

}  // namespace morvat::detail::lane

MORVAT_END_AVX2_KERNELS
