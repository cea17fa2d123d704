#pragma once

// Independent references for the NTT tests: random field values and the
// novel-basis polynomial evaluated straight from its definition.

#include <cstdint>
#include <random>
#include <vector>

#include "field/binary_field.h"

namespace morvat::testing {

template <class F>
F random_element(std::mt19937_64& g);
template <>
inline B32 random_element<B32>(std::mt19937_64& g) {
  return {static_cast<uint32_t>(g())};
}
template <>
inline B64 random_element<B64>(std::mt19937_64& g) {
  return {g()};
}
template <>
inline B128 random_element<B128>(std::mt19937_64& g) {
  const uint64_t lo = g();
  return {lo, g()};
}
template <>
inline B256 random_element<B256>(std::mt19937_64& g) {
  const B128 c0 = random_element<B128>(g);
  return {c0, random_element<B128>(g)};
}

template <class F = B256>
std::vector<F> random_vector(size_t n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<F> v(n);
  for (auto& x : v) x = random_element<F>(g);
  return v;
}

// sum over j of c_j X_j(z), X_j(z) the product of s_b(z) over the set bits b
// of j, s_0(z) = z, s_(b+1) = s_b^2 + s_b: one point at a time.
template <class F>
F evaluate_novel_basis(const std::vector<F>& c, F z) {
  std::vector<F> s;
  for (F sb = z; (size_t{1} << s.size()) < c.size(); sb = sb * sb + sb) s.push_back(sb);
  std::vector<F> x(c.size());
  x[0] = F::one();
  F acc = c[0];
  for (size_t j = 1; j < c.size(); ++j) {
    const unsigned top = 63 - static_cast<unsigned>(__builtin_clzll(j));
    x[j] = x[j ^ (size_t{1} << top)] * s[top];
    acc = acc + c[j] * x[j];
  }
  return acc;
}

}  // namespace morvat::testing
