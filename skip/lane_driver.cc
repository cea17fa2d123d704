/*
 * Extends a block of packed rows to further cosets: an inverse additive transform turns the rows
 * into coefficients, then a forward transform per coset evaluates them at that coset's offsets.
 * The coefficients are computed once and kept intact in the first half of the scratch, while each
 * coset works on a copy. The driver checks all sizes, then picks the split form for B16 plans with
 * matching tables, or the general layers otherwise. In the general form the last forward layer
 * runs in a small stage buffer, from which the lanes are transposed into the output.
 */
#include "skip/lane_driver.h"

#include <algorithm>

#include "field/lane_ntt_butterfly.h"
#include "field/lane_ntt_split16.h"
#include "field/small_lane_butterfly.h"
#include "platform/internal_fault.h"

namespace morvat {
namespace {

// Views packed elements as one flat run of F, element i's lanes side by side. It relies on
// PackedLanes holding its lanes without padding; half sizes passed to the kernels are therefore
// counted in F, as W times a number of elements.
template <class F>
F* lanes_of(PackedLanes<F>* p) {
  return reinterpret_cast<F*>(p);
}

// v += u, then u += w v, block by block, for the widths whose kernel family
// has forward runs only.
template <class F>
void inverse_run(const LaneRun<F>& r) {
  if constexpr (std::is_same_v<F, B8> || std::is_same_v<F, B16>) {
    lane_inverse_run(r);
  } else {
    // This undoes the forward step u += w v, v += u, so the order matters: v must be restored
    // before it is multiplied into u. In characteristic 2 adding again is the same as subtracting.
    for (size_t q = 0; q < r.num_blocks; ++q) {
      F* u = r.data + 2 * r.half * q;
      lane_add(u + r.half, u, r.half);
      lane_mul_add(u, u, u + r.half, r.half, r.base + r.table[q]);
    }
  }
}

// Twiddle of block j at a layer with offset o: o + twiddles[j mod T] + the sum
// of basis[log2 T + 1 + b] over the set bits b of j / T. Blocks are handed to
// the kernels in runs of up to T, each with its own base.
template <class F>
class LayerRuns {
 public:
  // Keeps a reference to the plan, which must outlive this object.
  explicit LayerRuns(const ExtensionPlan<F>& plan) : plan_(plan) {
    const size_t t = plan.twiddles.size();
    if (t == 0 || (t & (t - 1)) != 0) internal_fault("skip lane driver: twiddle table not a power of two");
    table_log_ = static_cast<uint32_t>(__builtin_ctzll(t));
  }

  // The part of the twiddle that is constant while the block index stays within one stretch of T
  // blocks; run is that stretch's number. For run 3 it adds the basis slots log2 T + 1 and log2 T
  // + 2 to the offset.
  F high(F offset, uint64_t run) const {
    F h = offset;
    for (uint64_t q = run, b = 0; q != 0; q >>= 1, ++b) {
      if ((q & 1) == 0) continue;
      const uint64_t index = table_log_ + 1 + b;
      if (index >= 64) internal_fault("skip lane driver: twiddle basis index past the 64 slots");
      h = h + plan_.basis[index];
    }
    return h;
  }

  // Blocks first .. first + count - 1 of 2 half elements each, starting at data.
  void pass(F* data, uint64_t first, uint64_t count, uint64_t half, F offset, bool forward) const {
    const uint64_t table = plan_.twiddles.size();
    while (count > 0) {
      const uint64_t run = first >> table_log_;
      const uint64_t within = first & (table - 1);
      // A kernel run may not cross a table boundary, because its base would change there. With T =
      // 1024, first = 1000 and count = 100, the first run takes 24 blocks with run 0 and the
      // second takes 76 with run 1, starting at table entry 0.
      const uint64_t take = std::min(count, table - within);
      const LaneRun<F> r{data, static_cast<size_t>(take), static_cast<size_t>(half), plan_.twiddles.data() + within,
                         high(offset, run)};
      if (forward) {
        lane_forward_run(r);
      } else {
        inverse_run(r);
      }
      data += 2 * half * take;
      first += take;
      count -= take;
    }
  }

 private:
  const ExtensionPlan<F>& plan_;
  uint32_t table_log_ = 0;
};

// Elements held in the stage buffer of the last layer: 16 elements are 8 butterfly pairs.
constexpr size_t kStage = 16;

// The split form (field/lane_ntt_split16.h), when the level runs it and the
// plan's tables were made for its chains.
bool split_path(const ExtensionPlan<B16>& plan) {
  // Divides by k, so the driver must have ruled out k = 0. Comparing the chains and the table
  // count sends a plan that was changed after its tables were made, or that never got tables, to
  // the general path.
  const uint64_t block = uint64_t{1} << plan.k;
  const uint64_t cosets = plan.chains.size() / plan.k;
  return split16_available() && plan.k >= 4 && plan.split_chains == plan.chains &&
         plan.split_tables.size() == (1 + cosets) * (block - 1);
}

// Both halves of the scratch are used as raw bytes, 16 for each row of the block: coefficients in
// c, the working copy in h. The output size is not tested here, so the caller's checks must come
// first.
void split_driver(const ExtensionPlan<B16>& plan, const PackedLanes<B16>* input, PackedLanes<B16>* scratch,
                  B16* output) {
  const uint32_t k = plan.k;
  const uint64_t block = uint64_t{1} << k;
  const uint64_t units = block / 2;
  const uint64_t cosets = plan.chains.size() / k;
  uint8_t* c = reinterpret_cast<uint8_t*>(scratch);
  uint8_t* h = c + 16 * block;
  const SplitMulTable16* tables = plan.split_tables.data();
  // Layers before i hold block - (block >> i) tables. With k = 4, layer 2 of transform 1 starts at
  // 15 + 16 - 4 = 27, after the 15 tables of transform 0 and the 8 + 4 of layers 0 and 1.
  auto layer_tables = [&](uint64_t transform, uint32_t i) { return tables + transform * (block - 1) + block - (block >> i); };
  split16_from_rows(reinterpret_cast<const B16*>(input), units, c);
  for (uint32_t i = 0; i < k; ++i) split16_layer(c, units, i, layer_tables(0, i), false);
  for (uint64_t coset = 0; coset < cosets; ++coset) {
    std::copy(c, c + 16 * block, h);
    // Forward layers run from the top down, the reverse of the interpolation. Layer 0 is included
    // here, unlike in the general path, which leaves it to skip_lane_kernel.
    for (uint32_t i = k; i-- > 0;) split16_layer(h, units, i, layer_tables(1 + coset, i), true);
    split16_to_lanes(h, units, output + coset * block, plan.n * block);
  }
}

}  // namespace

// Lane l of element i goes to output[l stride + i], so each lane becomes a contiguous row. A
// stride below count would make the rows overlap and is refused even before the empty case
// returns.
template <class F>
void PackableField<F>::unpack_transposed(const PackedLanes<F>* elements, size_t count, std::span<F> output,
                                         size_t stride) {
  if (stride < count) internal_fault("PackableField::unpack_transposed: lanes overlap");
  if (count == 0) return;
  // The last row needs just count entries, not a full stride.
  if ((kLanes - 1) * stride + count > output.size())
    internal_fault("PackableField::unpack_transposed: write outside the output");
  for (size_t l = 0; l < kLanes; ++l) {
    F* row = output.data() + l * stride;
    for (size_t i = 0; i < count; ++i) row[i] = elements[i].lane[l];
  }
}

// Runs layer 0, where each half is a single packed element, and writes the finished values out.
// The source is copied to the stage first because for k = 1 it is the coefficient array itself,
// which later cosets still need. An odd trailing element would be ignored, as the work goes by
// pairs.
template <class F>
void skip_lane_kernel(const SkipLaneContext<F>& ctx, uint64_t coset, const PackedLanes<F>* source, size_t count,
                      F offset) {
  constexpr uint64_t W = PackedLanes<F>::kLanes;
  const uint64_t base = coset * ctx.block_len;
  const LayerRuns<F> runs(*ctx.plan);
  const std::span<F> out(ctx.output, ctx.output_len);
  PackedLanes<F> stage[kStage];
  const uint64_t pairs = count / 2;
  const uint64_t table = ctx.plan->twiddles.size();
  for (uint64_t p = 0; p < pairs;) {
    // Stopping at the table boundary as well makes each pass a single kernel run.
    const uint64_t take = std::min({kStage / 2, pairs - p, table - (p & (table - 1))});
    std::copy(source + 2 * p, source + 2 * (p + take), stage);
    runs.pass(lanes_of(stage), p, take, W, offset, true);
    // subspan with a start past the end is undefined, so the start is tested here;
    // unpack_transposed tests the end.
    if (base + 2 * p > ctx.output_len) internal_fault("skip lane kernel: write outside the output");
    PackableField<F>::unpack_transposed(stage, 2 * take, out.subspan(base + 2 * p), ctx.lane_stride);
    p += take;
  }
}

// Size mismatches of the spans come back as errors, while a malformed plan is an internal fault.
// In the output, coset j of lane l starts at (l n + j) 2^k.
template <class F>
Result<void, SkipLaneError> skip_lane_driver(const ExtensionPlan<F>& plan, std::span<const PackedLanes<F>> input,
                                             std::span<PackedLanes<F>> scratch, std::span<F> output) {
  constexpr uint64_t W = PackedLanes<F>::kLanes;
  const uint64_t k = plan.k;
  if (k == 0) internal_fault("chunk size must be non-zero");
  if (k >= 63) internal_fault("skip lane driver: block of 2^63 elements or more");
  const uint64_t block = uint64_t{1} << k;
  if (input.size() != block) return SkipLaneError{SkipLaneError::Kind::BlockLength, block, input.size()};
  if (scratch.size() < 2 * block) return SkipLaneError{SkipLaneError::Kind::ScratchTooShort, 2 * block, scratch.size()};
  // When W n 2^k does not fit 64 bits the need stays at the maximum, so the output is reported as
  // too short rather than compared with a wrapped product.
  uint64_t need = UINT64_MAX;
  if (plan.n <= UINT64_MAX / block / W) need = W * plan.n * block;
  if (output.size() < need) return SkipLaneError{SkipLaneError::Kind::OutputTooShort, need, output.size()};
  const uint64_t cosets = plan.chains.size() / k;
  if (cosets > plan.n) internal_fault("skip lane driver: more coset chains than the plan's cosets");

  if constexpr (std::is_same_v<F, B16>) {
    if (split_path(plan)) {
      split_driver(plan, input.data(), scratch.data(), output.data());
      return {};
    }
  }
  const LayerRuns<F> runs(plan);
  PackedLanes<F>* c = scratch.data();
  PackedLanes<F>* h = scratch.data() + block;
  // Interpolation bottom-up with zero offsets: c holds the coefficients.
  std::copy(input.begin(), input.end(), c);
  // Layer i has 2^(k - i - 1) blocks with halves of 2^i elements. For k = 3 that is 4 blocks of
  // half W, then 2 of 2W, then 1 of 4W.
  for (uint64_t i = 0; i < k; ++i) runs.pass(lanes_of(c), 0, block >> (i + 1), W << i, F{}, false);

  const SkipLaneContext<F> ctx{&plan, output.data(), output.size(), block, plan.n * block};
  for (uint64_t coset = 0; coset < cosets; ++coset) {
    const F* o = plan.chains.data() + coset * k;
    const PackedLanes<F>* last = c;
    if (k >= 2) {
      // The coefficients stay in c; each coset's layers run on a copy in h.
      std::copy(c, c + block, h);
      // Layers k - 1 down to 1 run here with their own chain entries; layer 0 is left for the
      // kernel, which gets o[0].
      for (uint64_t i = k - 1; i >= 1; --i) runs.pass(lanes_of(h), 0, block >> (i + 1), W << i, o[i], true);
      last = h;
    }
    skip_lane_kernel<F>(ctx, coset, last, block, o[0]);
  }
  return {};
}

#define MORVAT_SKIP_LANES(F)                                                                                      \
  template struct PackableField<F>;                                                                               \
  template Result<void, SkipLaneError> skip_lane_driver<F>(const ExtensionPlan<F>&, std::span<const PackedLanes<F>>, \
                                                           std::span<PackedLanes<F>>, std::span<F>);                   \
  template void skip_lane_kernel<F>(const SkipLaneContext<F>&, uint64_t, const PackedLanes<F>*, size_t, F);
// Emits the driver, the kernel and PackableField for each lane field, as their bodies are visible
// in this source file alone.
MORVAT_SKIP_LANES(B8)
MORVAT_SKIP_LANES(B16)
MORVAT_SKIP_LANES(B32)
MORVAT_SKIP_LANES(B64)
MORVAT_SKIP_LANES(B128)
#undef MORVAT_SKIP_LANES

}  // namespace morvat
