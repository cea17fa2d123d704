// AVX2 twins of modexp_root_sum: 256-bit VPCLMULQDQ with the two lanes of a
// lane pair side by side in one register (lane 0 low). Products are
// Karatsuba (three carry-less multiplies) plus two for each reduction; the
// alpha-weighted sum is kept unreduced and reduced once at the end. Entered
// only at the AVX2 kernel level (after cpu_features().has_avx2_kernels()).

#include <immintrin.h>

#include <array>

#include "chiplets/arith/modexp_root_sum.h"
#include "field/clmul_avx2.h"
#include "platform/cpu_features.h"
#include "platform/internal_fault.h"

MORVAT_BEGIN_AVX2_KERNELS

namespace morvat::detail::modexp {
namespace {

using namespace avx2;

[[gnu::always_inline]] inline Op k_op() { return op(bcast(kB256K)); }

// Any B256 values: V holds the c0 halves of both lanes and the c1 halves.
#define MORVAT_INLINE [[gnu::always_inline]] inline

struct FullOps {
  struct V {
    __m256i c0, c1;
  };
  MORVAT_INLINE static V load(const B256Pair* values, uint32_t p) {
    V v;
    split(&values[p].first, v.c0, v.c1);
    return v;
  }
  MORVAT_INLINE static V cst(const B256Pair& c) {
    V v;
    split(&c.first, v.c0, v.c1);
    return v;
  }
  MORVAT_INLINE static V add(const V& a, const V& b) { return {x2(a.c0, b.c0), x2(a.c1, b.c1)}; }
  // (a0 + a1 t)(b0 + b1 t) = (p0 + K p1) + (pm + p0) t.
  MORVAT_INLINE static V mul(const V& a, const V& b) {
    const Op a0 = op(a.c0), a1 = op(a.c1), b0 = op(b.c0), b1 = op(b.c1);
    const Wide p0 = clmul(a0, b0);
    const Wide pm = clmul(op_sum(a0, a1), op_sum(b0, b1));
    const __m256i p1 = reduce(clmul(a1, b1));
    return {reduce(wide_xor(p0, clmul(op(p1), k_op()))), reduce(wide_xor(pm, p0))};
  }
  // c has a zero high half: (a0 c, a1 c).
  MORVAT_INLINE static V mulc(const V& a, const V& c) {
    const Op cc = op(c.c0);
    return {reduce(clmul(op(a.c0), cc)), reduce(clmul(op(a.c1), cc))};
  }
  MORVAT_INLINE static V sq(const V& a) {
    const __m256i s1 = reduce(clsquare(a.c1));
    return {reduce(wide_xor(clsquare(a.c0), clmul(op(s1), k_op()))), s1};
  }
  // a as the operands of mul_by: a0, K a1 and a0 + a1.
  struct P {
    Op w0, kw1, w01;
  };
  MORVAT_INLINE static P prepare(const V& a) {
    const __m256i k1 = avx2::mul(op(a.c1), k_op());
    return {op(a.c0), op(k1), op(x2(a.c0, a.c1))};
  }
  MORVAT_INLINE static V mulp(const V& b, const P& a) {
    V out;
    mul_by(a.w0, a.kw1, a.w01, b.c0, b.c1, out.c0, out.c1);
    return out;
  }

  // alpha v = (v0 a0 + K v1 a1) + ((v0 + v1)(a0 + a1) + v0 a0) t, its three
  // products summed unreduced over the roots.
  class Acc {
   public:
    explicit Acc(const B256Pair* alphas) : alphas_(alphas) {}
    MORVAT_INLINE void root(const V& v) {
      const B256Pair& a = alphas_[next_++];
      const Op a0 = op(bcast(a.first.c0)), a1 = op(bcast(a.first.c1));
      const Op v0 = op(v.c0), v1 = op(v.c1);
      w0_ = wide_xor(w0_, clmul(v0, a0));
      w1_ = wide_xor(w1_, clmul(v1, a1));
      wm_ = wide_xor(wm_, clmul(op_sum(v0, v1), op_sum(a0, a1)));
    }
    size_t next() const { return next_; }
    B256Pair result() const {
      const __m256i r0 = reduce(w0_), r1 = reduce(w1_), rm = reduce(wm_);
      const __m256i c0 = reduce(wide_xor(clmul(op(r1), k_op()), Wide{r0, _mm256_setzero_si256(), _mm256_setzero_si256()}));
      B256Pair out;
      merge(&out.first, c0, x2(rm, r0));
      return out;
    }

   private:
    const B256Pair* alphas_;
    size_t next_ = 0;
    Wide w0_{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    Wide w1_ = w0_, wm_ = w0_;
  };
};

// Values (and constants) whose high halves are zero: V holds the c0 halves of
// both lanes, every product is one B128 product, and alpha v = (a0 v, a1 v).
struct B128Ops {
  using V = __m256i;
  MORVAT_INLINE static V load(const B256Pair* values, uint32_t p) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&values[p].first.c0));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&values[p].second.c0));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  }
  MORVAT_INLINE static V cst(const B256Pair& c) { return load(&c, 0); }
  MORVAT_INLINE static V add(V a, V b) { return x2(a, b); }
  MORVAT_INLINE static V mul(V a, V b) { return avx2::mul(op(a), op(b)); }
  MORVAT_INLINE static V mulc(V a, V c) { return avx2::mul(op(a), op(c)); }
  MORVAT_INLINE static V sq(V a) { return reduce(clsquare(a)); }
  using P = Op;
  MORVAT_INLINE static P prepare(V a) { return op(a); }
  MORVAT_INLINE static V mulp(V b, const P& a) { return avx2::mul(op(b), a); }

  class Acc {
   public:
    explicit Acc(const B256Pair* alphas) : alphas_(alphas) {}
    MORVAT_INLINE void root(V v) {
      const B256Pair& a = alphas_[next_++];
      const Op vv = op(v);
      w0_ = wide_xor(w0_, clmul(vv, op(bcast(a.first.c0))));
      w1_ = wide_xor(w1_, clmul(vv, op(bcast(a.first.c1))));
    }
    size_t next() const { return next_; }
    B256Pair result() const {
      B256Pair out;
      merge(&out.first, reduce(w0_), reduce(w1_));
      return out;
    }

   private:
    const B256Pair* alphas_;
    size_t next_ = 0;
    Wide w0_{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    Wide w1_ = w0_;
  };
};

#include "chiplets/arith/modexp_root_body.inc"

// The two B128 halves of a ymm (c0 and c1 of one lane) times s.
MORVAT_INLINE __m256i scale_halves(__m256i v, const Op& s) { return avx2::mul(op(v), s); }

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
  if (b < 2) {
    for (size_t i = 0; i < n; ++i) {
      const B256Pair& y = b == 0 ? pairs[columns[i]].y0 : pairs[columns[i]].y1;
      const __m256i a = load(&y.first), c = load(&y.second);
      store(&values[i].first, a);
      store(&values[i].second, c);
      track(a, c);
    }
  } else if (b == 2) {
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
    for (size_t i = 0; i < n; ++i) {
      const __m256i va = x2(load(&values[i].first), load(&slopes[i].first));
      const __m256i vb = x2(load(&values[i].second), load(&slopes[i].second));
      store(&values[i].first, va);
      store(&values[i].second, vb);
      track(va, vb);
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      const __m256i va = x2(load(&values[i].first), scale_halves(load(&slopes[i].first), s));
      const __m256i vb = x2(load(&values[i].second), scale_halves(load(&slopes[i].second), s));
      store(&values[i].first, va);
      store(&values[i].second, vb);
      track(va, vb);
    }
  }
  const __m128i h = _mm256_extracti128_si256(high, 1);
  return _mm_testz_si128(h, h) != 0;
}

B256Pair root_sum_avx2(const ModexpKernel& k, const B256Pair* values) { return root_sum_body<FullOps>(k, values); }

B256Pair root_sum_avx2_b128(const ModexpKernel& k, const B256Pair* values) {
  return root_sum_body<B128Ops>(k, values);
}

}  // namespace morvat::detail::modexp

#undef MORVAT_INLINE

MORVAT_END_AVX2_KERNELS
