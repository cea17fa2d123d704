#include "field/lane_ntt_butterfly_scalar.h"

// 128-bit PCLMULQDQ through the field types' own products, one element at a
// time.
namespace morvat::detail {
namespace {

struct FieldMul {
  template <class F>
  F operator()(F a, F b) const {
    return a * b;
  }
};

}  // namespace

const LaneButterflyKernels kLaneButterflyPclmul = scalar_lane_kernels<FieldMul>();

}  // namespace morvat::detail
