#include "commit/unit_codeword.h"

#include <algorithm>
#include <array>

#include "field/cantor_basis.h"
#include "field/lane_ntt.h"
#include "field/lane_ntt_butterfly.h"
#include "field/lane_ntt_subspace.h"
#include "platform/parallel.h"
#include "platform/secure_wipe.h"

namespace morvat {
namespace {

constexpr uint64_t kChunk = 1024;

template <class F>
struct FieldOps;
template <>
struct FieldOps<B32> {
  static constexpr uint64_t kParallelAbove = 17;  // S - 1 above this: the parallel pass
  static auto basis(uint64_t d) { return cantor_basis_b32(d); }
  static LargeArray<B32>& layer(CodewordScratch& s) { return s.layer_b32; }
  static LargeArray<B32>& spill(CodewordScratch& s) { return s.spill_b32; }
  static Status read(const MaskStream& m, uint64_t col, uint64_t row, std::span<B32> out) {
    return m.read_column_b32(col, row, {reinterpret_cast<uint32_t*>(out.data()), out.size()});
  }
  static Status fill(const MaskStream& m, std::span<B32> out) {
    return m.fill_b32({reinterpret_cast<uint32_t*>(out.data()), out.size()});
  }
};
template <>
struct FieldOps<B64> {
  static constexpr uint64_t kParallelAbove = 16;
  static auto basis(uint64_t d) { return cantor_basis_b64(d); }
  static LargeArray<B64>& layer(CodewordScratch& s) { return s.layer_b64; }
  static LargeArray<B64>& spill(CodewordScratch& s) { return s.spill_b64; }
  static Status read(const MaskStream& m, uint64_t col, uint64_t row, std::span<B64> out) {
    return m.read_column_b64(col, row, {reinterpret_cast<uint64_t*>(out.data()), out.size()});
  }
  static Status fill(const MaskStream& m, std::span<B64> out) {
    return m.fill_b64({reinterpret_cast<uint64_t*>(out.data()), out.size()});
  }
};
template <>
struct FieldOps<B128> {
  static constexpr uint64_t kParallelAbove = 15;
  static auto basis(uint64_t d) { return cantor_basis_b128(d); }
  static LargeArray<B128>& layer(CodewordScratch& s) { return s.layer_b128; }
  static LargeArray<B128>& spill(CodewordScratch& s) { return s.spill_b128; }
  static Status read(const MaskStream& m, uint64_t col, uint64_t row, std::span<B128> out) {
    return m.read_column_b128(col, row, out);
  }
  static Status fill(const MaskStream& m, std::span<B128> out) { return m.fill_b128(out); }
};

template <class F>
Result<UnitBuffer> codeword_at(CodewordScratch& scratch, const MaskStream& stream, uint64_t d,
                               std::span<const uint64_t> positions) {
  using Ops = FieldOps<F>;
  auto basis_or = Ops::basis(d);
  if (!basis_or.ok()) return ProverError::invariant("fo07");
  const CantorBasis<F> beta = std::move(basis_or).value();
  const uint64_t n = positions.size();
  // Every cell is written below: by the constant, or by its run's pass.
  UnitBuffer result = UnitBuffer::unwritten(unit_cell_type(stream.field()), n);
  std::span<F> out = result.cells<F>();
  const uint64_t s = stream.num_vars();
  if (s == 0) {
    // One cell: the codeword is constant.
    F cell[1] = {};
    if (Status st = Ops::fill(stream, cell); !st.ok()) return std::move(st).error();
    std::fill(out.begin(), out.end(), cell[0]);
    return result;
  }
  const uint64_t half = uint64_t{1} << (s - 1);
  auto& layer = Ops::layer(scratch);
  auto& spill = Ops::spill(scratch);
  if (layer.size() < half || spill.size() < half - 1) return ProverError::invariant("fo12");
  if (n == 0) return result;
  const uint64_t chunk = std::min({half, uint64_t{1} << stream.log_rows(), kChunk});
  const uint64_t rows_mask = (uint64_t{1} << stream.log_rows()) - 1;
  const LaneOffsets<F> zero_offsets{};
  for (size_t lo = 0; lo < n;) {
    const uint64_t h = positions[lo] >> (s - 1);
    size_t hi = lo + 1;
    while (hi < n && (positions[hi] >> (s - 1)) == h) ++hi;
    if (d < 64 && (h >> d) != 0) return ProverError::invariant("fo13");
    // The top layer of half-coset h straight from the cells: its twiddle
    // carries beta_0 = 1 for the upper half, so both halves are one formula.
    F t_h{};
    for (uint64_t k = 0; k < 64 && k < d; ++k)
      if ((h >> k) & 1) t_h = t_h + beta[k];
    Status top = par::try_for_each_index(half / chunk, [&](size_t k) -> Status {
      alignas(64) F upper[kChunk];
      const uint64_t o = k * chunk;
      std::span<F> lower(layer.data() + o, chunk);
      Status r = Ops::read(stream, o >> stream.log_rows(), o & rows_mask, lower);
      if (r.ok()) r = Ops::read(stream, (o + half) >> stream.log_rows(), (o + half) & rows_mask, {upper, chunk});
      if (r.ok()) lane_mul_add(lower.data(), lower.data(), upper, chunk, t_h);
      secure_wipe(upper, sizeof upper);
      return r;
    });
    if (!top.ok()) return std::move(top).error();
    for (size_t i = lo + 1; i < hi; ++i)
      if (positions[i] < positions[i - 1]) return ProverError::invariant("fo14");
    if (d < 64 && (positions[hi - 1] >> d) != 0) return ProverError::invariant("fo14");
    std::span<const uint64_t> run = positions.subspan(lo, hi - lo);
    std::span<F> slots = out.subspan(lo, hi - lo);
    if (s == 1) {
      std::fill(slots.begin(), slots.end(), layer[0]);
    } else if (s - 1 > Ops::kParallelAbove) {
      // The layer is refilled for the next half-coset: the transform may
      // work in it.
      ntt_subspace_in_place(beta, std::span<F>(layer.data(), half), s - 1, run, std::span<const F>(zero_offsets),
                            std::span<F>(spill.data(), half - 1), slots);
    } else {
      ntt_pass(beta, std::span<const F>(layer.data(), half), s - 2, run, std::span<const F>(zero_offsets),
               std::span<F>(spill.data(), half - 1), slots);
    }
    lo = hi;
  }
  return result;
}

}  // namespace

void CodewordScratch::reserve_for(uint8_t field, uint64_t s) {
  const size_t half = s == 0 ? 0 : size_t{1} << (s - 1);
  const size_t spill = half == 0 ? 0 : half - 1;
  auto grow = [&](auto& layer, auto& sp) {
    using Array = std::remove_reference_t<decltype(layer)>;
    if (layer.size() < half) layer = Array(half, Array::kWipeOnRelease);
    if (sp.size() < spill) sp = Array(spill, Array::kWipeOnRelease);
  };
  if (field == kUnitFieldB32)
    grow(layer_b32, spill_b32);
  else if (field == kUnitFieldB64)
    grow(layer_b64, spill_b64);
  else
    grow(layer_b128, spill_b128);
}

Result<UnitBuffer> unit_codeword_at(CodewordScratch& scratch, const MaskStream& stream, uint64_t d,
                                    std::span<const uint64_t> positions) {
  switch (stream.field()) {
    case kFieldB32:
      return codeword_at<B32>(scratch, stream, d, positions);
    case kFieldB64:
      return codeword_at<B64>(scratch, stream, d, positions);
    default:
      return codeword_at<B128>(scratch, stream, d, positions);
  }
}

}  // namespace morvat
