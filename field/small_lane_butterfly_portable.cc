#include "field/small_lane_butterfly_scalar.h"

// The reference twin: bit-serial carry-less products, one element at a time.
namespace morvat::detail {

B8 lane_mul_portable(B8 a, B8 b) { return {b8_reduce_nibbles(clmul64_portable(a.v, b.v).lo)}; }

B16 lane_mul_portable(B16 a, B16 b) {
  uint64_t p = clmul64_portable(a.v, b.v).lo;
  // x^16 = x^5 + x^3 + x + 1: two folds leave 16 bits.
  for (int fold = 0; fold < 2; ++fold) p = (p & 0xffff) ^ clmul64_portable(p >> 16, B16::kModulusLow).lo;
  return {static_cast<uint16_t>(p)};
}

namespace {

struct PortableMul {
  template <class F>
  F operator()(F a, F b) const {
    return lane_mul_portable(a, b);
  }
};

}  // namespace

const SmallLaneKernels kSmallLanePortable = {ScalarSmallLane<B8, PortableMul>::set(),
                                             ScalarSmallLane<B16, PortableMul>::set()};

}  // namespace morvat::detail
