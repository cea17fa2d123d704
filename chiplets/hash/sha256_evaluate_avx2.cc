// AVX2 form of the SHA-256 kernel's per-pair line sums: a register holds the
// same B128 half of both lanes, so every carry-less multiply serves the two
// row pairs at once; the coefficient-weighted sums stay unreduced until the
// end. Entered only after cpu_features().has_avx2_kernels().

#include <immintrin.h>

#include "chiplets/hash/sha256_evaluate.h"
#include "field/clmul_avx2.h"
#include "platform/cpu_features.h"

MORVAT_BEGIN_AVX2_KERNELS

// Inside the region: the walk of the roots is compiled for it.
#include "chiplets/hash/sha256_round_roots.h"

namespace morvat {
namespace {

using namespace detail::avx2;

// The failure of an index check, kept out of line and cold: a call on the
// walk's hot path would make the compiler spill every live register around
// it (all of them are the caller's to save) and clear their upper halves.
[[noreturn, gnu::cold, gnu::noinline]] void index_fault(size_t index, size_t size) {
  check_index(index, size);
  internal_fault("sha256 kernel: index check");
}
MORVAT_SHA256_INLINE inline void check_at(size_t index, size_t size) {
  if (index >= size) [[unlikely]]
    index_fault(index, size);
}

// A cell along the round variable in both lanes: value and slope, each as
// its c0 halves and its c1 halves.
struct LineX {
  __m256i v0, v1, s0, s1;
};
MORVAT_SHA256_INLINE inline LineX operator^(const LineX& a, const LineX& b) {
  return {x2(a.v0, b.v0), x2(a.v1, b.v1), x2(a.s0, b.s0), x2(a.s1, b.s1)};
}

MORVAT_SHA256_INLINE inline void mul2(__m256i a0, __m256i a1, __m256i b0, __m256i b1, const Op& k, __m256i& c0, __m256i& c1) {
  const Op oa0 = op(a0), oa1 = op(a1), ob0 = op(b0), ob1 = op(b1);
  const Wide p0 = clmul(oa0, ob0);
  const Wide pm = clmul(op_sum(oa0, oa1), op_sum(ob0, ob1));
  const __m256i p1 = reduce(clmul(oa1, ob1));
  c1 = reduce(wide_xor(pm, p0));
  c0 = reduce(wide_xor(p0, clmul(op(p1), k)));
}

// Unreduced sums of alpha x, alpha in both lanes as (a0, K a1, a0 + a1).
struct Mac {
  Wide u, v;
  Mac() {
    const __m256i z = _mm256_setzero_si256();
    u = {z, z, z};
    v = {z, z, z};
  }
  MORVAT_SHA256_INLINE void add(const Op& w0, const Op& kw1, const Op& w01, __m256i x0, __m256i x1) {
    const Op a0 = op(x0), a1 = op(x1);
    const Wide p = clmul(a0, w0);
    u = wide_xor(u, wide_xor(p, clmul(a1, kw1)));
    v = wide_xor(v, wide_xor(p, clmul(op_sum(a0, a1), w01)));
  }
  B256Pair result() const {
    B256 pair[2];
    merge(pair, reduce(u), reduce(v));
    return {pair[0], pair[1]};
  }
};

struct LineSink {
  std::span<const std::array<B128, 3>> alphas;
  Op k;
  Mac q0, q1, q2;

  MORVAT_SHA256_INLINE void coefficient(uint64_t root, Op& w0, Op& kw1, Op& w01) const {
    check_at(root, alphas.size());
    const std::array<B128, 3>& a = alphas[root];
    w0 = op(bcast(a[0]));
    kw1 = op(bcast(a[1]));
    w01 = op(bcast(a[2]));
  }
  MORVAT_SHA256_INLINE void quad(uint64_t root, const LineX& l, const LineX& x, const LineX& y) {
    Op w0, kw1, w01;
    coefficient(root, w0, kw1, w01);
    __m256i p00, p01, p20, p21, pm0, pm1;
    mul2(x.v0, x.v1, y.v0, y.v1, k, p00, p01);
    mul2(x.s0, x.s1, y.s0, y.s1, k, p20, p21);
    mul2(x2(x.v0, x.s0), x2(x.v1, x.s1), x2(y.v0, y.s0), x2(y.v1, y.s1), k, pm0, pm1);
    q0.add(w0, kw1, w01, x2(l.v0, p00), x2(l.v1, p01));
    q1.add(w0, kw1, w01, x2(x2(l.s0, pm0), x2(p00, p20)), x2(x2(l.s1, pm1), x2(p01, p21)));
    q2.add(w0, kw1, w01, p20, p21);
  }
  MORVAT_SHA256_INLINE void linear(uint64_t root, const LineX& l) {
    Op w0, kw1, w01;
    coefficient(root, w0, kw1, w01);
    q0.add(w0, kw1, w01, l.v0, l.v1);
    q1.add(w0, kw1, w01, l.s0, l.s1);
  }
};

}  // namespace

namespace {

// The line sums of every root; load(p, v0, v1, w0, w1) gives position p's
// values at the two rows, both lanes, split by halves.
template <class Load>
void line_sums(const Sha256Kernel& k, Load&& load_cell, std::span<B256Pair> values, std::span<B256Pair> slopes,
               B256Pair (&q)[3]) {
  const size_t count = k.column_list.size();
  if (values.size() < count || slopes.size() < count) internal_fault("sha256 kernel: scratch shorter than its columns");
  // Every column's line once.
  for (size_t p = 0; p < count; ++p) {
    __m256i v0, v1, w0, w1;
    load_cell(p, v0, v1, w0, w1);
    store(&values[p].first, v0);
    store(&values[p].second, v1);
    store(&slopes[p].first, x2(v0, w0));
    store(&slopes[p].second, x2(v1, w1));
  }
  auto cell = [&](uint32_t pos) MORVAT_SHA256_INLINE -> LineX {
    check_at(pos, count);
    return {load(&values[pos].first), load(&values[pos].second), load(&slopes[pos].first), load(&slopes[pos].second)};
  };
  const __m256i z = _mm256_setzero_si256();
  const LineX zero{z, z, z, z};
  LineSink sink{k.alpha_ops, op(bcast(kB256K)), Mac(), Mac(), Mac()};
  for (size_t t = 0; t < k.blocks.size(); ++t) {
    const auto& words = k.blocks[t].words;
    sha256_round_roots([&](unsigned j, unsigned i) MORVAT_SHA256_INLINE { return cell(words[j][i]); }, zero, 480 * t, sink);
  }
  sha256_transition_roots(k, cell, zero, sink);
  q[0] = sink.q0.result();
  q[1] = sink.q1.result();
  q[2] = sink.q2.result();
}

// A record's two rows.
template <class Slot>
auto record_loader(std::span<const ColumnPair> pairs, Slot&& slot) {
  return [pairs, slot](size_t p, __m256i& v0, __m256i& v1, __m256i& w0, __m256i& w1) MORVAT_SHA256_INLINE {
    const uint64_t at = slot(p);
    check_at(at, pairs.size());
    split(&pairs[at].y0.first, v0, v1);
    split(&pairs[at].y1.first, w0, w1);
  };
}

}  // namespace

void sha256_evaluate_avx2(const Sha256Kernel& k, std::span<const ColumnPair> pairs, std::span<const B256Pair> points,
                          size_t n, std::span<B256Pair> out, size_t first, std::span<B256Pair> values,
                          std::span<B256Pair> slopes) {
  B256Pair q[3];
  line_sums(k, record_loader(pairs, [&k](size_t p) -> uint64_t { return k.column_list[p]; }), values, slopes, q);
  sha256_add_at_points(k, q, points, n, out, first);
}

void sha256_line_sums_avx2(const Sha256Kernel& k, std::span<const ColumnPair> by_position, std::span<B256Pair> values,
                           std::span<B256Pair> slopes, B256Pair (&q)[3]) {
  line_sums(k, record_loader(by_position, [](size_t p) -> uint64_t { return p; }), values, slopes, q);
}

void sha256_line_sums_owned_avx2(const Sha256Kernel& k, std::span<const std::span<const B256>> owned, uint64_t a,
                                 uint64_t b, bool prefetch, std::span<B256Pair> values, std::span<B256Pair> slopes,
                                 B256Pair (&q)[3]) {
  auto load_owned = [&](size_t p, __m256i& v0, __m256i& v1, __m256i& w0, __m256i& w1) MORVAT_SHA256_INLINE {
    check_at(p, owned.size());
    const std::span<const B256> v = owned[p];
    check_at(2 * b + 1, v.size());
    check_at(2 * a + 1, v.size());
    const __m256i a0 = load(&v[2 * a]), a1 = load(&v[2 * a + 1]);
    const __m256i b0 = load(&v[2 * b]), b1 = load(&v[2 * b + 1]);
    v0 = _mm256_permute2x128_si256(a0, b0, 0x20);
    v1 = _mm256_permute2x128_si256(a0, b0, 0x31);
    w0 = _mm256_permute2x128_si256(a1, b1, 0x20);
    w1 = _mm256_permute2x128_si256(a1, b1, 0x31);
    if (prefetch && 2 * a + 8 <= v.size()) {
      __builtin_prefetch(v.data() + 2 * a + 4);
      __builtin_prefetch(v.data() + 2 * a + 6);
    }
  };
  line_sums(k, load_owned, values, slopes, q);
}

}  // namespace morvat

MORVAT_END_AVX2_KERNELS
