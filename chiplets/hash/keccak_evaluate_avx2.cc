// AVX2 form of the Keccak kernel's per-pair body: a register holds the same
// B128 half of both lanes, so every carry-less multiply serves the two row
// pairs at once. The products B_1 B_2 (value, slope and their sum) are full
// B256 products; the three coefficient-weighted sums stay unreduced until
// the end, so each root adds three B128 products per sum and no reduction.
// Entered only after cpu_features().has_avx2_kernels().

#include <immintrin.h>

#include "chiplets/hash/keccak_chiplet.h"
#include "chiplets/hash/keccak_evaluate.h"
#include "field/clmul_avx2.h"
#include "platform/cpu_features.h"

MORVAT_BEGIN_AVX2_KERNELS

namespace morvat {
namespace {

using namespace detail::avx2;

// A cell along the round variable in both lanes: value v and slope s, each
// as its c0 halves and its c1 halves.
struct alignas(64) LineX {
  __m256i v0, v1, s0, s1;
};
static_assert(sizeof(LineX) == 128);

inline void add_to(LineX& a, const LineX& b) {
  a.v0 = x2(a.v0, b.v0);
  a.v1 = x2(a.v1, b.v1);
  a.s0 = x2(a.s0, b.s0);
  a.s1 = x2(a.s1, b.s1);
}

inline LineX line_of(const ColumnPair& p) {
  LineX l;
  __m256i y0, y1;
  split(&p.y0.first, l.v0, l.v1);
  split(&p.y1.first, y0, y1);
  l.s0 = x2(l.v0, y0);
  l.s1 = x2(l.v1, y1);
  return l;
}

inline const ColumnPair& pair_at(std::span<const ColumnPair> pairs, uint64_t slot) {
  check_index(slot, pairs.size());
  return pairs[slot];
}

// (a0 + a1 t)(b0 + b1 t) in both lanes, reduced.
inline void mul2(__m256i a0, __m256i a1, __m256i b0, __m256i b1, const Op& k, __m256i& c0, __m256i& c1) {
  const Op oa0 = op(a0), oa1 = op(a1), ob0 = op(b0), ob1 = op(b1);
  const Wide p0 = clmul(oa0, ob0);
  const Wide pm = clmul(op_sum(oa0, oa1), op_sum(ob0, ob1));
  const __m256i p1 = reduce(clmul(oa1, ob1));
  c1 = reduce(wide_xor(pm, p0));
  c0 = reduce(wide_xor(p0, clmul(op(p1), k)));
}

// Unreduced sums of c x over roots: c0 = U, c1 = V once reduced.
struct Mac {
  Wide u, v;

  Mac() {
    const __m256i z = _mm256_setzero_si256();
    u = {z, z, z};
    v = {z, z, z};
  }

  void add(const Op& w0, const Op& kw1, const Op& w01, __m256i x0, __m256i x1) {
    const Op a0 = op(x0), a1 = op(x1);
    const Wide p = clmul(a0, w0);
    u = wide_xor(u, wide_xor(p, clmul(a1, kw1)));
    v = wide_xor(v, wide_xor(p, clmul(op_sum(a0, a1), w01)));
  }
  // Both lanes' sums as B256 values.
  void result(B256& lane0, B256& lane1) const {
    B256 pair[2];
    merge(pair, reduce(u), reduce(v));
    lane0 = pair[0];
    lane1 = pair[1];
  }
};

}  // namespace

void keccak_evaluate_avx2(const KeccakKernel& k, std::span<const ColumnPair> pairs, std::span<const B256Pair> points,
                          size_t n, std::span<B256Pair> out, size_t first, const KeccakEvalScratch& scratch) {
  LineX* cells = static_cast<LineX*>(scratch.cells);
  LineX* parity = static_cast<LineX*>(scratch.parity);
  LineX* rc = static_cast<LineX*>(scratch.rc);
  const __m256i zero = _mm256_setzero_si256();
  for (unsigned i = 0; i < 5 * 64; ++i) parity[i] = {zero, zero, zero, zero};
  for (unsigned i = 0; i < 1600; ++i) {
    cells[i] = line_of(pair_at(pairs, k.current_slots()[i]));
    add_to(parity[64 * (i / 320) + i % 64], cells[i]);
  }
  for (unsigned x = 0; x < 5; ++x)
    for (unsigned z = 0; z < 64; ++z) {
      LineX d = parity[64 * ((x + 4) % 5) + z];
      add_to(d, parity[64 * ((x + 1) % 5) + (z + 63) % 64]);
      for (unsigned y = 0; y < 5; ++y) add_to(cells[320 * x + 64 * y + z], d);
    }
  for (unsigned z = 0; z < 64; ++z) {
    LineX r{zero, zero, zero, zero};
    for (uint64_t j = 0; j < k.round_constant_flag_counts()[z]; ++j)
      add_to(r, line_of(pair_at(pairs, k.round_constant_flags()[z][j])));
    rc[z] = r;
  }

  const std::span<const std::array<B128, 3>> coef = k.coefficient_ops();
  if (coef.size() < kKeccakNumRoots) internal_fault("KeccakKernel: missing coefficients");
  const Op kop = op(bcast(kB256K));
  Mac q0, q1, q2;
  for (unsigned X = 0; X < 5; ++X)
    for (unsigned Y = 0; Y < 5; ++Y) {
      const KeccakRootInputs in = keccak_root_inputs(X, Y);
      for (unsigned z = 0; z < 64; ++z) {
        const unsigned l = 320 * X + 64 * Y + z;
        const LineX& b0 = cells[in.at(0, z)];
        const LineX& b1 = cells[in.at(1, z)];
        const LineX& b2 = cells[in.at(2, z)];
        LineX lin = line_of(pair_at(pairs, k.next_slots()[l]));
        add_to(lin, b0);
        add_to(lin, b2);
        if (X == 0 && Y == 0) add_to(lin, rc[z]);
        // B_1 B_2 along t: p0 = u w, p2 = u' w', p1 = (u + u')(w + w') + p0 + p2.
        __m256i p00, p01, p20, p21, pm0, pm1;
        mul2(b1.v0, b1.v1, b2.v0, b2.v1, kop, p00, p01);
        mul2(b1.s0, b1.s1, b2.s0, b2.s1, kop, p20, p21);
        mul2(x2(b1.v0, b1.s0), x2(b1.v1, b1.s1), x2(b2.v0, b2.s0), x2(b2.v1, b2.s1), kop, pm0, pm1);
        const std::array<B128, 3>& c = coef[l];
        const Op w0 = op(bcast(c[0])), kw1 = op(bcast(c[1])), w01 = op(bcast(c[2]));
        q0.add(w0, kw1, w01, x2(lin.v0, p00), x2(lin.v1, p01));
        q1.add(w0, kw1, w01, x2(x2(lin.s0, pm0), x2(p00, p20)), x2(x2(lin.s1, pm1), x2(p01, p21)));
        q2.add(w0, kw1, w01, p20, p21);
      }
    }
  std::array<B256, 3> qa, qb;
  q0.result(qa[0], qb[0]);
  q1.result(qa[1], qb[1]);
  q2.result(qa[2], qb[2]);
  const ColumnPair& s = pair_at(pairs, k.selector_slot());
  const B256Pair sel_s{s.y0.first + s.y1.first, s.y0.second + s.y1.second};
  keccak_gate_points(qa, qb, s.y0, sel_s, points, n, out, first);
}

}  // namespace morvat

MORVAT_END_AVX2_KERNELS
