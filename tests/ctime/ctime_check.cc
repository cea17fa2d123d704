// Constant-time check of the field products, butterflies, tower conversions,
// tower products and inverses at every kernel level. Under valgrind's memcheck
// the operands are marked undefined, so a branch or a memory address that
// depends on them is reported as a use of uninitialised memory (run with
// --error-exitcode=1 to fail on it). CTest runs it only under memcheck.
//
// Valgrind's CPU has AVX2 but no 256-bit VPCLMULQDQ, so under it the AVX2
// level is not chosen, and its decoder lacks some encodings of the AVX2
// kernels: those kernels run as a second build with each wide carry-less
// multiply split in two and the upper eight vector registers unused
// (split_kernels.cmake).

#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <random>
#include <vector>

#include "field/dispatch.h"
#include "field/inverse.h"
#include "field/lane_ntt_butterfly.h"
#include "field/mul_batch.h"
#include "field/ntt_butterfly.h"
#include "field/tower_basis.h"
#include "field/tower_mul.h"
#include "platform/cpu_features.h"
#include "tests/field/kernel_levels.h"

namespace morvat {

namespace detail {
extern const MulBatchKernels kMulBatchAvx2Split;
extern const NttButterflyKernels kNttButterflyAvx2Split;
extern const LaneButterflyKernels kLaneButterflyAvx2Split;
extern const TowerKernels kTowerKernelsAvx2Split;
extern const TowerMulKernels kTowerMulAvx2Split;
extern const InverseKernels kInverseAvx2Split;
}  // namespace detail

namespace {

template <class T>
void secret(T& v) {
  VALGRIND_MAKE_MEM_UNDEFINED(&v, sizeof(T));
}
template <class T>
void secret(std::vector<T>& v) {
  VALGRIND_MAKE_MEM_UNDEFINED(v.data(), v.size() * sizeof(T));
}
// Results are declassified before they are compared.
template <class T>
T reveal(const T& secret_value) {
  T v = secret_value;
  VALGRIND_MAKE_MEM_DEFINED(&v, sizeof(T));
  return v;
}
template <class T>
void reveal(std::vector<T>& v) {
  VALGRIND_MAKE_MEM_DEFINED(v.data(), v.size() * sizeof(T));
}

struct Operands {
  B128 a, b;
  B256 x, y;
  uint64_t w64;
  uint32_t w32;
  uint16_t w16;
  uint8_t w8;
};

Operands random_operands(std::mt19937_64& rng) {
  Operands o;
  o.a = {rng(), rng()};
  o.b = {rng(), rng()};
  o.x = {{rng(), rng()}, {rng(), rng()}};
  o.y = {{rng(), rng()}, {rng(), rng()}};
  o.w64 = rng();
  o.w32 = static_cast<uint32_t>(rng());
  o.w16 = static_cast<uint16_t>(rng());
  o.w8 = static_cast<uint8_t>(rng());
  return o;
}

// Zero and one go through the same code as any other operand.
std::vector<Operands> cases() {
  std::mt19937_64 rng(99);
  std::vector<Operands> v;
  v.push_back(Operands{});
  Operands one{B128::one(), B128::one(), B256::one(), B256::one(), 1, 1, 1, 1};
  v.push_back(one);
  for (int i = 0; i < 6; ++i) v.push_back(random_operands(rng));
  return v;
}

TEST(ConstantTime, Conversions) {
  for (Operands o : cases()) {
    const Operands plain = o;
    secret(o);
    const B128 p = reveal(tower_to_poly(o.a));
    const B128 t = reveal(poly_to_tower(o.b));
    const B256 pw = reveal(tower_to_poly(o.x));
    const B256 tw = reveal(poly_to_tower(o.y));
    const uint64_t c64 = reveal(tower_to_b64(b64_to_tower(o.w64)));
    const uint32_t c32 = reveal(tower_to_b32(b32_to_tower(o.w32)));
    const uint16_t c16 = reveal(tower_to_b16(b16_to_tower(o.w16)));
    const uint8_t c8 = reveal(tower_to_b8(b8_to_tower(o.w8)));
    EXPECT_EQ(poly_to_tower(p), plain.a);
    EXPECT_EQ(tower_to_poly(t), plain.b);
    EXPECT_EQ(poly_to_tower(pw), plain.x);
    EXPECT_EQ(tower_to_poly(tw), plain.y);
    EXPECT_EQ(c64, plain.w64);
    EXPECT_EQ(c32, plain.w32);
    EXPECT_EQ(c16, plain.w16);
    EXPECT_EQ(c8, plain.w8);
  }
  // 40 values, 80 halves: the 16- and 32-value passes of the shuffle-table
  // kernels and their tails.
  std::mt19937_64 rng(5);
  std::vector<B256> run(40);
  for (auto& v : run) v = {{rng(), rng()}, {rng(), rng()}};
  const std::vector<B256> plain = run;
  secret(run);
  poly_to_tower_batch(run.data(), run.data(), run.size());
  tower_to_poly_batch(run.data(), run.data(), run.size());
  reveal(run);
  EXPECT_EQ(run, plain);
}

TEST(ConstantTime, TowerProducts) {
  for (Operands o : cases()) {
    const Operands plain = o;
    secret(o);
    const B128 m = reveal(b128_tower_mul(o.a, o.b));
    const B256 mw = reveal(b256_tower_mul(o.x, o.y));
    const uint32_t m32 = reveal(b32_tower_mul(o.w32, static_cast<uint32_t>(o.w64)));
    B128 acc = o.a;
    b128_tower_mul_assign(acc, o.b);
    EXPECT_EQ(m, poly_to_tower(tower_to_poly(plain.a) * tower_to_poly(plain.b)));
    EXPECT_EQ(mw, poly_to_tower(B256::mul(tower_to_poly(plain.x), tower_to_poly(plain.y))));
    EXPECT_EQ(m32, b32_tower_mul(plain.w32, static_cast<uint32_t>(plain.w64)));
    EXPECT_EQ(reveal(acc), m);
  }
}

TEST(ConstantTime, Inverses) {
  for (Operands o : cases()) {
    const Operands plain = o;
    secret(o);
    const uint8_t i8 = reveal(b8_tower_inverse(o.w8));
    const uint16_t i16 = reveal(b16_tower_inverse(o.w16));
    const uint32_t i32 = reveal(b32_tower_inverse(o.w32));
    const uint64_t i64 = reveal(b64_tower_inverse(o.w64));
    const B128 i128 = reveal(b128_tower_inverse(o.a));
    const B256 i256 = reveal(b256_tower_inverse(o.x));
    const B8 ib8 = reveal(b8_inverse(B8{o.w8}));
    // b256_inverse's own zero test is its one allowed branch; what follows it:
    const B256 ipoly = reveal(tower_to_poly(b256_tower_inverse(poly_to_tower(o.y))));

    EXPECT_EQ(i8, b8_tower_inverse(plain.w8));
    EXPECT_EQ(i16, b16_tower_inverse(plain.w16));
    EXPECT_EQ(i32, b32_tower_inverse(plain.w32));
    EXPECT_EQ(i64, b64_tower_inverse(plain.w64));
    const bool zero128 = plain.a == B128::zero(), zero256 = plain.x.is_zero();
    EXPECT_EQ(b128_tower_mul(i128, plain.a), zero128 ? B128::zero() : B128::one());
    EXPECT_EQ(b256_tower_mul(i256, plain.x), zero256 ? B256::zero() : B256::one());
    EXPECT_EQ(ib8 * B8{plain.w8}, B8{uint8_t(plain.w8 != 0)});
    EXPECT_EQ(ipoly, b256_inverse(plain.y).value_or(B256::zero()));
  }
  // The batch inverse, with zeros among the values.
  std::mt19937_64 rng(6);
  std::vector<B256> run(40);
  for (size_t i = 0; i < run.size(); ++i)
    run[i] = i % 9 == 4 ? B256::zero() : B256{{rng(), rng()}, {rng(), rng()}};
  const std::vector<B256> plain = run;
  secret(run);
  b256_inverse_batch(run);
  reveal(run);
  for (size_t i = 0; i < run.size(); ++i) EXPECT_EQ(run[i], b256_inverse(plain[i]).value_or(B256::zero()));
}

// The polynomial-form products of every width, and the batch kernels of each
// level the machine (or valgrind's CPU) runs.
TEST(ConstantTime, PolynomialProducts) {
  testing::for_each_kernel_level([] {
    for (Operands o : cases()) {
      const Operands plain = o;
      secret(o);
      const B8 p8 = reveal(B8{o.w8} * B8{static_cast<uint8_t>(o.w16)});
      const B16 p16 = reveal(B16{o.w16} * B16{static_cast<uint16_t>(o.w32)});
      const B32 p32 = reveal(B32{o.w32} * B32{static_cast<uint32_t>(o.w64)});
      const B64 p64 = reveal(B64{o.w64} * B64{o.a.lo});
      const B128 p128 = reveal(o.a * o.b);
      const B128 s128 = reveal(o.a.square());
      const B256 p256 = reveal(o.x * o.y);
      const B256 s256 = reveal(B256::square(o.x));
      const B256 basis_changed = reveal(tower_to_poly(o.x) * o.y);
      EXPECT_EQ(p8, B8{plain.w8} * B8{static_cast<uint8_t>(plain.w16)});
      EXPECT_EQ(p16, B16{plain.w16} * B16{static_cast<uint16_t>(plain.w32)});
      EXPECT_EQ(p32, B32{plain.w32} * B32{static_cast<uint32_t>(plain.w64)});
      EXPECT_EQ(p64, B64{plain.w64} * B64{plain.a.lo});
      EXPECT_EQ(p128, detail::b128_mul_portable(plain.a, plain.b));
      EXPECT_EQ(s128, detail::b128_mul_portable(plain.a, plain.a));
      EXPECT_EQ(p256, detail::b256_mul_portable(plain.x, plain.y));
      EXPECT_EQ(s256, detail::b256_mul_portable(plain.x, plain.x));
      EXPECT_EQ(basis_changed, detail::b256_mul_portable(tower_to_poly(plain.x), plain.y));
    }
    // Nine values: the four-wide blocks and the tail of the wide kernels.
    std::mt19937_64 rng(7);
    std::vector<B256> x(9), y(9);
    std::vector<B128> a(9), b(9);
    for (size_t i = 0; i < x.size(); ++i) {
      x[i] = {{rng(), rng()}, {rng(), rng()}};
      y[i] = {{rng(), rng()}, {rng(), rng()}};
      a[i] = {rng(), rng()};
      b[i] = {rng(), rng()};
    }
    const std::vector<B256> px = x, py = y;
    const std::vector<B128> pa = a, pb = b;
    secret(x);
    secret(y);
    secret(a);
    secret(b);
    std::vector<B256> m(9), s(9), k(9);
    std::vector<B128> m1(9), s1(9);
    mul_b256_batch(x.data(), y.data(), m.data(), m.size());
    square_b256_batch(x.data(), s.data(), s.size());
    scale_b256_batch(x.data(), y[0], k.data(), k.size());
    mul_b128_batch(a.data(), b.data(), m1.data(), m1.size());
    square_b128_batch(a.data(), s1.data(), s1.size());
    reveal(m);
    reveal(s);
    reveal(k);
    reveal(m1);
    reveal(s1);
    for (size_t i = 0; i < m.size(); ++i) {
      EXPECT_EQ(m[i], detail::b256_mul_portable(px[i], py[i]));
      EXPECT_EQ(s[i], detail::b256_mul_portable(px[i], px[i]));
      EXPECT_EQ(k[i], detail::b256_mul_portable(px[i], py[0]));
      EXPECT_EQ(m1[i], detail::b128_mul_portable(pa[i], pb[i]));
      EXPECT_EQ(s1[i], detail::b128_mul_portable(pa[i], pa[i]));
    }
  });
}


template <class F>
F random_lane(std::mt19937_64& rng) {
  if constexpr (F::kBits == 128) {
    return F{rng(), rng()};
  } else {
    return F{static_cast<decltype(F{}.v)>(rng())};
  }
}

template <class F>
const detail::LaneKernelSet<F>& portable_lane_set() {
  if constexpr (F::kBits == 32) {
    return detail::kLaneButterflyPortable.b32;
  } else if constexpr (F::kBits == 64) {
    return detail::kLaneButterflyPortable.b64;
  } else {
    return detail::kLaneButterflyPortable.b128;
  }
}

// Lane butterflies of every block shape the kernels distinguish (narrow
// blocks, blocks of one and two registers, long blocks), a butterfly and a
// product-sum, all on secret data and twiddles, against the portable twin.
template <class F>
void lane_kernels_on_secrets(const detail::LaneKernelSet<F>& k) {
  std::mt19937_64 rng(8);
  const detail::LaneKernelSet<F>& ref = portable_lane_set<F>();
  std::vector<F> data(512), table(256);
  for (F& x : data) x = random_lane<F>(rng);
  for (F& x : table) x = random_lane<F>(rng);
  const F base = random_lane<F>(rng);
  for (size_t half : {1, 2, 4, 8, 16, 32, 64, 3}) {
    const size_t blocks = data.size() / (2 * half);
    std::vector<F> got = data, want = data, tw = table;
    F b = base;
    secret(got);
    secret(tw);
    secret(b);
    k.run(LaneRun<F>{got.data(), blocks, half, tw.data(), b});
    reveal(got);
    ref.run(LaneRun<F>{want.data(), blocks, half, table.data(), base});
    EXPECT_EQ(got, want) << half;
  }
  std::vector<F> u(37), v(37), out(37);
  for (size_t i = 0; i < u.size(); ++i) u[i] = data[i], v[i] = data[100 + i];
  std::vector<F> eu = u, ev = v, eo(37);
  F w = base;
  secret(u);
  secret(v);
  secret(w);
  k.butterfly(u.data(), v.data(), u.size(), w);
  k.mul_add(out.data(), u.data(), v.data(), u.size(), w);
  reveal(u);
  reveal(v);
  reveal(out);
  ref.butterfly(eu.data(), ev.data(), eu.size(), base);
  ref.mul_add(eo.data(), eu.data(), ev.data(), eu.size(), base);
  EXPECT_EQ(u, eu);
  EXPECT_EQ(v, ev);
  EXPECT_EQ(out, eo);
}

void lane_kernels_on_secrets(const detail::LaneButterflyKernels& k) {
  lane_kernels_on_secrets<B32>(k.b32);
  lane_kernels_on_secrets<B64>(k.b64);
  lane_kernels_on_secrets<B128>(k.b128);
}

// B256 butterflies of each block shape and the product-sum, secret data and
// twiddles, against the portable twin.
void ntt_kernels_on_secrets(const detail::NttButterflyKernels& k) {
  std::mt19937_64 rng(9);
  std::vector<B256> data(64), table(32);
  for (B256& x : data) x = {{rng(), rng()}, {rng(), rng()}};
  for (B256& x : table) x = B256::from_b128({rng(), rng()});
  const B128 base{rng(), rng()}, w1{rng(), rng()};
  for (size_t half : {1, 2, 4, 8, 3})
    for (bool forward : {true, false}) {
      const size_t blocks = data.size() / (2 * half);
      std::vector<B256> got = data, want = data, tw = table;
      ButterflyRun r{got.data(), blocks, half, tw.data(), base, w1, w1 * kB256K};
      secret(got);
      secret(tw);
      secret(r.base);
      secret(r.w1);
      secret(r.k_w1);
      (forward ? k.forward_run : k.inverse_run)(r);
      reveal(got);
      const ButterflyRun rr{want.data(), blocks, half, table.data(), base, w1, w1 * kB256K};
      (forward ? detail::kNttButterflyPortable.forward_run : detail::kNttButterflyPortable.inverse_run)(rr);
      EXPECT_EQ(got, want) << half << " " << forward;
    }
  std::vector<B256> acc(data.begin(), data.begin() + 9), v(data.begin() + 20, data.begin() + 29);
  std::vector<B256> want = acc;
  const std::vector<B256> plain_v = v;
  B256Multiplier m = B256Multiplier::of(data[40]);
  secret(acc);
  secret(v);
  secret(m);
  k.mul_const_add(acc.data(), v.data(), acc.size(), m);
  reveal(acc);
  detail::kNttButterflyPortable.mul_const_add(want.data(), plain_v.data(), want.size(), B256Multiplier::of(data[40]));
  EXPECT_EQ(acc, want);
}

// The batch products of a table, secret operands, against the portable twin.
void batch_products_on_secrets(const detail::MulBatchKernels& k) {
  std::mt19937_64 rng(10);
  std::vector<B256> x(9), y(9);
  std::vector<B128> a(9), b(9);
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = {{rng(), rng()}, {rng(), rng()}};
    y[i] = {{rng(), rng()}, {rng(), rng()}};
    a[i] = {rng(), rng()};
    b[i] = {rng(), rng()};
  }
  const std::vector<B256> px = x, py = y;
  const std::vector<B128> pa = a, pb = b;
  secret(x);
  secret(y);
  secret(a);
  secret(b);
  std::vector<B256> m(9), s(9), c(9);
  std::vector<B128> m1(9), s1(9);
  k.mul_b256(x.data(), y.data(), m.data(), m.size());
  k.square_b256(x.data(), s.data(), s.size());
  k.scale_b256(x.data(), y[0], c.data(), c.size());
  k.mul_b128(a.data(), b.data(), m1.data(), m1.size());
  k.square_b128(a.data(), s1.data(), s1.size());
  reveal(m);
  reveal(s);
  reveal(c);
  reveal(m1);
  reveal(s1);
  for (size_t i = 0; i < m.size(); ++i) {
    EXPECT_EQ(m[i], detail::b256_mul_portable(px[i], py[i]));
    EXPECT_EQ(s[i], detail::b256_mul_portable(px[i], px[i]));
    EXPECT_EQ(c[i], detail::b256_mul_portable(px[i], py[0]));
    EXPECT_EQ(m1[i], detail::b128_mul_portable(pa[i], pb[i]));
    EXPECT_EQ(s1[i], detail::b128_mul_portable(pa[i], pa[i]));
  }
}

// The butterflies of every level this CPU (or valgrind's) runs.
TEST(ConstantTime, Butterflies) {
  testing::for_each_kernel_level([] {
    ntt_kernels_on_secrets(*kernels().ntt_butterfly);
    lane_kernels_on_secrets(*kernels().lane_butterfly);
  });
}

// The AVX2 level's kernels, from the second build, wherever AVX2 runs
// (valgrind's CPU included).
TEST(ConstantTime, Avx2TowerKernelsSplitBuild) {
  if (!cpu_features().avx2) GTEST_SKIP() << "no AVX2";
  const struct {
    const detail::TowerKernels* tower;
    const detail::TowerMulKernels* tower_mul;
    const detail::InverseKernels* inverse;
  } t = {&detail::kTowerKernelsAvx2Split, &detail::kTowerMulAvx2Split, &detail::kInverseAvx2Split};
  for (Operands o : cases()) {
    const Operands plain = o;
    secret(o);
    B128 p, q;
    t.tower->apply128(detail::TowerMatrix{TOWER_TO_POLY.data(), detail::kTowerToPolyAffine.data(),
                                          &detail::kTowerToPolyNibbles},
                      &o.a, &p, 1);
    const B128 m = reveal(t.tower_mul->mul128(o.a, o.b));
    const B256 mw = reveal(t.tower_mul->mul256(o.x, o.y).value());
    const B256 inv = reveal(t.inverse->inverse256(o.x).value());
    const B128 inv128 = reveal(t.inverse->inverse128(o.a));
    q = reveal(p);
    EXPECT_EQ(q, detail::apply_rows_ct(TOWER_TO_POLY, plain.a));
    EXPECT_EQ(m, b128_tower_mul(plain.a, plain.b));
    EXPECT_EQ(mw, b256_tower_mul(plain.x, plain.y));
    EXPECT_EQ(inv, b256_tower_inverse(plain.x));
    EXPECT_EQ(inv128, b128_tower_inverse(plain.a));
  }
  std::mt19937_64 rng(11);
  std::vector<B128> run(75), out(75);
  for (B128& v : run) v = {rng(), rng()};
  const std::vector<B128> plain = run;
  secret(run);
  const detail::TowerMatrix to_tower{POLY_TO_TOWER.data(), detail::kPolyToTowerAffine.data(),
                                     &detail::kPolyToTowerNibbles};
  t.tower->apply128(to_tower, run.data(), out.data(), run.size());
  reveal(out);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], detail::apply_rows_ct(POLY_TO_TOWER, plain[i]));
}

TEST(ConstantTime, Avx2ProductsAndButterfliesSplitBuild) {
  if (!cpu_features().avx2) GTEST_SKIP() << "no AVX2";
  batch_products_on_secrets(detail::kMulBatchAvx2Split);
  ntt_kernels_on_secrets(detail::kNttButterflyAvx2Split);
  lane_kernels_on_secrets(detail::kLaneButterflyAvx2Split);
}

// Secret-dependent on purpose: the memcheck run must report it (the canary
// test of CTest expects the report), or the checks above prove nothing.
[[gnu::noinline]] uint64_t canary_odd(uint64_t v) { return v * 3 + 1; }
[[gnu::noinline]] uint64_t canary_even(uint64_t v) { return v / 2; }

TEST(Canary, BranchOnASecret) {
  std::mt19937_64 rng(5);
  uint64_t s = rng();
  secret(s);
  const uint64_t r = (s & 1) != 0 ? canary_odd(s) : canary_even(s);
  EXPECT_NE(reveal(r), 0u);
}

}  // namespace
}  // namespace morvat
