// Constant-time check of the tower conversions, tower products and inverses.
// Under valgrind's memcheck the operands are marked undefined, so a branch or
// a memory address that depends on them is reported as a use of
// uninitialised memory (run with --error-exitcode=1 to fail on it). Without
// valgrind the markings do nothing and the results are checked as usual.

#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <random>
#include <vector>

#include "field/inverse.h"
#include "field/mul_batch.h"
#include "field/tower_basis.h"
#include "field/tower_mul.h"
#include "tests/field/kernel_levels.h"

namespace morvat {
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
  std::mt19937_64 rng(5);
  std::vector<B256> run(9);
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

}  // namespace
}  // namespace morvat
