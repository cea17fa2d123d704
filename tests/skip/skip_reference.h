#pragma once

// Slow references for the skip tests: Fermat inverses, direct Lagrange
// interpolation, random elements.

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "field/binary_field.h"

namespace morvat::testing {

// x^(2^bits - 2) by square-and-multiply; 0 for 0.
template <class F>
F fermat_inverse(F x) {
  F result = F::one();
  F power = x;
  for (unsigned i = 1; i < F::kBits; ++i) {
    power = power * power;  // x^(2^i)
    result = result * power;
  }
  return result;
}

inline B256 fermat_inverse(const B256& x) {
  B256 result = B256::one();
  B256 power = x;
  for (unsigned i = 1; i < 256; ++i) {
    power = B256::square(power);
    result = result * power;
  }
  return result;
}

// Evaluation of the polynomial of degree below |xs| through (xs[i], y[i]):
// O(|xs|) products a point once the weights 1 / prod (xs[i] - xs[j]) are made.
template <class F>
class LagrangeReference {
 public:
  explicit LagrangeReference(std::vector<F> xs) : xs_(std::move(xs)), weights_(xs_.size()) {
    for (size_t i = 0; i < xs_.size(); ++i) {
      F den = F::one();
      for (size_t j = 0; j < xs_.size(); ++j)
        if (j != i) den = den * (xs_[i] + xs_[j]);
      weights_[i] = fermat_inverse(den);
    }
  }

  F at(std::span<const F> ys, const F& z) const {
    const size_t n = xs_.size();
    std::vector<F> suffix(n + 1, F::one());
    for (size_t i = n; i-- > 0;) suffix[i] = suffix[i + 1] * (z + xs_[i]);
    F prefix = F::one(), sum{};
    for (size_t i = 0; i < n; ++i) {
      sum = sum + ys[i] * weights_[i] * prefix * suffix[i + 1];
      prefix = prefix * (z + xs_[i]);
    }
    return sum;
  }

 private:
  std::vector<F> xs_;
  std::vector<F> weights_;
};

template <class F>
F lagrange_at(std::span<const F> xs, std::span<const F> ys, const F& z) {
  return LagrangeReference<F>(std::vector<F>(xs.begin(), xs.end())).at(ys, z);
}

// Span of basis[0 .. k) in binary-counting order.
template <class F>
std::vector<F> subspace_points(std::span<const F> basis, uint64_t k) {
  std::vector<F> points(uint64_t{1} << k);
  for (uint64_t s = 1; s < points.size(); ++s) points[s] = points[s & (s - 1)] + basis[__builtin_ctzll(s)];
  return points;
}

class RandomElements {
 public:
  explicit RandomElements(uint64_t seed) : rng_(seed) {}
  uint64_t word() { return rng_(); }
  B256 b256() { return {{rng_(), rng_()}, {rng_(), rng_()}}; }
  template <class F>
  F lane() {
    if constexpr (std::is_same_v<F, B128>) {
      return {rng_(), rng_()};
    } else {
      return F{static_cast<decltype(F{}.v)>(rng_())};
    }
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace morvat::testing
