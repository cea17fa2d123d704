#include "skip/lane_driver.h"

#include <algorithm>

#include "field/dispatch.h"
#include "platform/internal_fault.h"

namespace morvat {
namespace {

template <unsigned W, uint64_t Low>
uint64_t reduce_portable(uint64_t p) {
  constexpr uint64_t mask = (uint64_t{1} << W) - 1;
  p = (p & mask) ^ clmul64_portable(p >> W, Low).lo;
  p = (p & mask) ^ clmul64_portable(p >> W, Low).lo;
  return p;
}

// Products without the carry-less instruction: the reference twin.
struct PortableProducts {
  static B8 mul(B8 a, B8 b) { return b8_mul_nibble_portable(a, b); }
  static B16 mul(B16 a, B16 b) {
    return {static_cast<uint16_t>(reduce_portable<16, B16::kModulusLow>(clmul64_portable(a.v, b.v).lo))};
  }
  static B32 mul(B32 a, B32 b) {
    return {static_cast<uint32_t>(reduce_portable<32, B32::kModulusLow>(clmul64_portable(a.v, b.v).lo))};
  }
  static B64 mul(B64 a, B64 b) {
    const U128 p = clmul64_portable(a.v, b.v);
    const U128 f = clmul64_portable(p.hi, B64::kModulusLow);
    const U128 g = clmul64_portable(f.hi, B64::kModulusLow);
    return {p.lo ^ f.lo ^ g.lo};
  }
  static B128 mul(B128 a, B128 b) { return detail::b128_mul_portable(a, b); }
};

// The field's own products (PCLMULQDQ); B8 reduces by the nibble tables.
struct ClmulProducts {
  static B8 mul(B8 a, B8 b) { return b8_mul_nibble(a, b); }
  template <class F>
  static F mul(F a, F b) {
    return a * b;
  }
};

void check_basis_index(uint64_t index) {
  if (index >= 64) [[unlikely]]
    internal_fault("skip lane driver: twiddle basis index past the 64 slots");
}

// tw(o, j) = o + twiddles[j mod T] + sum of basis[log2 T + 1 + b] over the set
// bits b of j / T, formed once per run of T blocks.
template <class F>
class TwiddleRuns {
 public:
  explicit TwiddleRuns(const ExtensionPlan<F>& plan) : plan_(plan) {
    const size_t t = plan.twiddles.size();
    if (t == 0 || (t & (t - 1)) != 0) internal_fault("skip lane driver: twiddle table not a power of two");
    table_log_ = static_cast<uint32_t>(__builtin_ctzll(t));
  }

  // f(j, tw(offset, j)) for every block j < blocks, in order.
  template <class Body>
  void for_blocks(F offset, uint64_t blocks, Body&& body) const {
    const uint64_t table = plan_.twiddles.size();
    for (uint64_t run = 0; run * table < blocks; ++run) {
      F high = offset;
      for (uint64_t q = run, b = 0; q != 0; q >>= 1, ++b) {
        if (q & 1) {
          const uint64_t index = table_log_ + 1 + b;
          check_basis_index(index);
          high = high + plan_.basis[index];
        }
      }
      const uint64_t end = std::min(blocks, (run + 1) * table);
      for (uint64_t j = run * table; j < end; ++j) body(j, high + plan_.twiddles[j - run * table]);
    }
  }

 private:
  const ExtensionPlan<F>& plan_;
  uint32_t table_log_ = 0;
};

template <class F, class Ops>
struct LaneOps {
  using P = Packed<F>;
  static P scale(const P& a, F w) {
    P r;
    for (size_t l = 0; l < P::kLanes; ++l) r.lane[l] = Ops::mul(a.lane[l], w);
    return r;
  }
  // u += w v, then v += u.
  static void forward(P& u, P& v, F w) {
    u += scale(v, w);
    v += u;
  }
  // v += u, then u += w v.
  static void inverse(P& u, P& v, F w) {
    v += u;
    u += scale(v, w);
  }
};

constexpr size_t kStage = 16;

template <class F, class Ops>
void lane_kernel(const SkipLaneContext<F>& ctx, uint64_t coset, const Packed<F>* source, size_t count, F offset) {
  using L = LaneOps<F, Ops>;
  const size_t base = coset * ctx.block_len;
  const TwiddleRuns<F> runs(*ctx.plan);
  Packed<F> stage[kStage];
  size_t staged = 0, written = 0;
  const std::span<F> out(ctx.output, ctx.output_len);
  auto flush = [&] {
    if (base + written > ctx.output_len) internal_fault("skip lane kernel: write outside the output");
    PackableField<F>::unpack_transposed(stage, staged, out.subspan(base + written), ctx.lane_stride);
    written += staged;
    staged = 0;
  };
  runs.for_blocks(offset, count / 2, [&](uint64_t p, F w) {
    Packed<F> a = source[2 * p] + L::scale(source[2 * p + 1], w);
    Packed<F> b = a + source[2 * p + 1];
    stage[staged++] = a;
    stage[staged++] = b;
    if (staged == kStage) flush();
  });
  if (staged != 0) flush();
}

template <class F, class Ops>
Result<void, SkipLaneError> lane_driver(const ExtensionPlan<F>& plan, std::span<const Packed<F>> input,
                                        std::span<Packed<F>> scratch, std::span<F> output) {
  using L = LaneOps<F, Ops>;
  constexpr uint64_t W = Packed<F>::kLanes;
  const uint64_t k = plan.k;
  if (k == 0) internal_fault("chunk size must be non-zero");
  if (k >= 63) internal_fault("skip lane driver: block of 2^63 elements or more");
  const uint64_t block = uint64_t{1} << k;
  if (input.size() != block) return SkipLaneError{SkipLaneError::Kind::BlockLength, block, input.size()};
  if (scratch.size() < 2 * block) return SkipLaneError{SkipLaneError::Kind::ScratchTooShort, 2 * block, scratch.size()};
  uint64_t need = UINT64_MAX;
  if (plan.n <= UINT64_MAX / block / W) need = W * plan.n * block;
  if (output.size() < need) return SkipLaneError{SkipLaneError::Kind::OutputTooShort, need, output.size()};
  const uint64_t cosets = plan.chains.size() / k;
  if (cosets > plan.n) internal_fault("skip lane driver: more coset chains than the plan's cosets");

  const TwiddleRuns<F> runs(plan);
  Packed<F>* c = scratch.data();
  Packed<F>* h = scratch.data() + block;
  runs.for_blocks(F{}, block / 2, [&](uint64_t p, F w) {
    c[2 * p] = input[2 * p];
    c[2 * p + 1] = input[2 * p + 1];
    L::inverse(c[2 * p], c[2 * p + 1], w);
  });
  for (uint64_t i = 1; i < k; ++i) {
    const uint64_t half = uint64_t{1} << i;
    runs.for_blocks(F{}, block >> (i + 1), [&](uint64_t j, F w) {
      Packed<F>* u = c + j * 2 * half;
      for (uint64_t t = 0; t < half; ++t) L::inverse(u[t], u[t + half], w);
    });
  }

  const SkipLaneContext<F> ctx{&plan, output.data(), output.size(), block, plan.n * block};
  for (uint64_t coset = 0; coset < cosets; ++coset) {
    const F* o = plan.chains.data() + coset * k;
    const Packed<F>* last = c;
    if (k >= 2) {
      const uint64_t half = block / 2;
      for (uint64_t t = 0; t < half; ++t) {
        h[t] = c[t] + L::scale(c[t + half], o[k - 1]);
        h[t + half] = h[t] + c[t + half];
      }
      for (uint64_t i = k - 2; i >= 1; --i) {
        const uint64_t half_i = uint64_t{1} << i;
        runs.for_blocks(o[i], block >> (i + 1), [&](uint64_t j, F w) {
          Packed<F>* u = h + j * 2 * half_i;
          for (uint64_t t = 0; t < half_i; ++t) L::forward(u[t], u[t + half_i], w);
        });
      }
      last = h;
    }
    lane_kernel<F, Ops>(ctx, coset, last, block, o[0]);
  }
  return {};
}

}  // namespace

template <class F>
void PackableField<F>::unpack_transposed(const Packed<F>* elements, size_t count, std::span<F> output,
                                         size_t stride) {
  if (stride < count) internal_fault("PackableField::unpack_transposed: lanes overlap");
  if (count == 0) return;
  if ((kLanes - 1) * stride + count > output.size())
    internal_fault("PackableField::unpack_transposed: write outside the output");
  for (size_t l = 0; l < kLanes; ++l) {
    F* row = output.data() + l * stride;
    for (size_t i = 0; i < count; ++i) row[i] = elements[i].lane[l];
  }
}

template <class F>
Result<void, SkipLaneError> skip_lane_driver(const ExtensionPlan<F>& plan, std::span<const Packed<F>> input,
                                             std::span<Packed<F>> scratch, std::span<F> output) {
  if (kernel_level() == KernelLevel::Portable) return lane_driver<F, PortableProducts>(plan, input, scratch, output);
  return lane_driver<F, ClmulProducts>(plan, input, scratch, output);
}

template <class F>
void skip_lane_kernel(const SkipLaneContext<F>& context, uint64_t coset, const Packed<F>* source, size_t count,
                      F offset) {
  if (kernel_level() == KernelLevel::Portable) return lane_kernel<F, PortableProducts>(context, coset, source, count, offset);
  lane_kernel<F, ClmulProducts>(context, coset, source, count, offset);
}

#define MORVAT_SKIP_LANES(F)                                                                                      \
  template struct PackableField<F>;                                                                               \
  template Result<void, SkipLaneError> skip_lane_driver<F>(const ExtensionPlan<F>&, std::span<const Packed<F>>, \
                                                           std::span<Packed<F>>, std::span<F>);                   \
  template void skip_lane_kernel<F>(const SkipLaneContext<F>&, uint64_t, const Packed<F>*, size_t, F);
MORVAT_SKIP_LANES(B8)
MORVAT_SKIP_LANES(B16)
MORVAT_SKIP_LANES(B32)
MORVAT_SKIP_LANES(B64)
MORVAT_SKIP_LANES(B128)
#undef MORVAT_SKIP_LANES

}  // namespace morvat
