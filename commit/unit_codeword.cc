/*
 * Computes chosen positions of the codeword of a stream of mask cells, and folds blocks of
 * codeword cells into B256 sums. unit_codeword_at picks the field and handles the positions one
 * half-coset at a time: it combines the two halves of the cells into one layer, then lets a
 * transform finish only the wanted positions. The layer and spill arrays live in a
 * CodewordScratch, which must be reserved for the field and size beforehand and is overwritten by
 * each call. UnitCodewordFold precomputes twiddles once in create, undoes the last butterfly
 * layers of each block and adds its dot product with the coefficients to the output.
 */
#include "commit/unit_codeword.h"

#include <algorithm>
#include <array>

#include "field/b256_dot.h"
#include "field/cantor_basis.h"
#include "field/lane_ntt.h"
#include "field/lane_ntt_butterfly.h"
#include "field/lane_ntt_subspace.h"
#include "field/subfield_embedding.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/secure_wipe.h"

namespace morvat {
namespace {

// Caps the cells a task reads at once, and so the size of its stack buffer.
constexpr uint64_t kChunk = 1024;

// Binds each field to its basis, its scratch arrays and its stream readers, so that codeword_at is
// written once.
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
  // The three thresholds mark the same layer size in bytes: 2^17 cells of 4 bytes, 2^16 of 8 and
  // 2^15 of 16 are 512 KiB each.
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

// Output i belongs to positions[i]. Positions must not decrease within a run that shares a
// half-coset, though equal ones pass the check; the runs may come in any order, and a half-coset
// that returns later is computed again.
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
  // half - 1 is the spill the transforms below are given; reserve_for sizes both arrays by the
  // same formula.
  if (layer.size() < half || spill.size() < half - 1) return ProverError::invariant("fo12");
  if (n == 0) return result;
  // All three limits are powers of two, so chunk divides half and no read crosses a mask column.
  // With s = 12 and 2^8 rows, chunk is 256 and there are 8 tasks; task 3 starts at cell 768, which
  // is column 3, row 0, and its upper partner 2816 is column 11, row 0.
  const uint64_t chunk = std::min({half, uint64_t{1} << stream.log_rows(), kChunk});
  const uint64_t rows_mask = (uint64_t{1} << stream.log_rows()) - 1;
  const LaneOffsets<F> zero_offsets{};
  for (size_t lo = 0; lo < n;) {
    // The high bits of a position name its half-coset. With s = 4, positions 3, 9, 10, 17 give h =
    // 0, 1, 1, 2 and so three runs.
    const uint64_t h = positions[lo] >> (s - 1);
    size_t hi = lo + 1;
    while (hi < n && (positions[hi] >> (s - 1)) == h) ++hi;
    if (d < 64 && (h >> d) != 0) return ProverError::invariant("fo13");
    // The top layer of half-coset h straight from the cells: its twiddle
    // carries beta_0 = 1 for the upper half, so both halves are one formula.
    F t_h{};
    // The twiddle is the sum of the basis elements at the set bits of h: h = 5 gives beta[0] +
    // beta[2].
    for (uint64_t k = 0; k < 64 && k < d; ++k)
      if ((h >> k) & 1) t_h = t_h + beta[k];
    // Tasks write disjoint chunks of the layer. The upper cells stay in the task's own buffer,
    // which is wiped even when a read fails.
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
    // With the run in order its last position is the largest, so one test covers the run. Shifting
    // by 64 or more is undefined, hence the test on d first.
    if (d < 64 && (positions[hi - 1] >> d) != 0) return ProverError::invariant("fo14");
    std::span<const uint64_t> run = positions.subspan(lo, hi - lo);
    std::span<F> slots = out.subspan(lo, hi - lo);
    // With two cells the top layer is already the whole transform, one value per half-coset; the
    // branches below would also compute s - 2, which wraps here.
    if (s == 1) {
      std::fill(slots.begin(), slots.end(), layer[0]);
    } else if (s - 1 > Ops::kParallelAbove) {
      // The layer is refilled for the next half-coset: the transform may
      // work in it.
      ntt_subspace_in_place(beta, std::span<F>(layer.data(), half), s - 1, run, std::span<const F>(zero_offsets),
                            std::span<F>(spill.data(), half - 1), slots);
    } else {
      // The small case passes the layer as const, unlike the in-place branch above.
      ntt_pass(beta, std::span<const F>(layer.data(), half), s - 2, run, std::span<const F>(zero_offsets),
               std::span<F>(spill.data(), half - 1), slots);
    }
    lo = hi;
  }
  return result;
}

}  // namespace

// Arrays only grow, so one scratch can serve streams of several sizes. Growing replaces an array
// and drops its contents. For s = 5 the layer holds 16 cells and the spill 15; s = 0 needs
// neither.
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

// The twiddle of a butterfly is a sum of basis elements over the bits of its index, split in two:
// digit tables for the block number q, and inner for the butterfly's place e in the block. In
// layer l, bit i of q stands at i + j - l and bit m of e at m + 1, which gives the basis indices.
// Bit 0 separates the two halves of a pair and is left out.
template <class F>
UnitCodewordFold::Twiddles<F> UnitCodewordFold::twiddles(const CantorBasis<F>& basis, uint64_t d, uint64_t j) {
  Twiddles<F> tw;
  const uint64_t q_bits = d - j;
  // Rounded up, so the last digit may cover fewer than kDigit bits; its entries past those bits
  // stay zero and are not reached by a q inside the domain.
  tw.digit_count = (q_bits + kDigit - 1) / kDigit;
  tw.digits.resize(j * tw.digit_count);
  tw.inner.resize(j * 8);
  for (uint64_t l = 0; l < j; ++l) {
    for (uint64_t g = 0; g < tw.digit_count; ++g) {
      std::vector<F>& table = tw.digits[l * tw.digit_count + g];
      table.assign(size_t{1} << kDigit, F{});
      for (uint64_t m = 0; m < kDigit && kDigit * g + m < q_bits; ++m) {
        const F beta = basis[kDigit * g + m + j - l];
        // Builds the subset sums by doubling: the entries with bit m set are those without it plus
        // beta, so entry 5 is entry 1 plus the element of bit 2.
        for (size_t k = 0; k < (size_t{1} << m); ++k) table[k | (size_t{1} << m)] = table[k] + beta;
      }
    }
    // j is at most 4, so e stays below 8: three bits and eight slots a layer are enough.
    for (uint64_t e = 0; e < (uint64_t{1} << (j - 1 - l)); ++e)
      for (uint64_t m = 0; m < 3; ++m)
        if ((e >> m) & 1) tw.inner[l * 8 + e] = tw.inner[l * 8 + e] + basis[m + 1];
  }
  return tw;
}

Result<UnitCodewordFold> UnitCodewordFold::create(uint8_t field, uint64_t d, std::span<const B256> coeffs) {
  const uint64_t j = static_cast<uint64_t>(std::countr_zero(coeffs.size()));
  // The size must be a power of two from 1 to 16: 8 gives j = 3, while 12 has two trailing zeros
  // and fails as 4 != 12. Emptiness is tested first because a zero size gives j = 64, an undefined
  // shift.
  if (coeffs.empty() || (uint64_t{1} << j) != coeffs.size() || j > 4 || d < j) return ProverError::invariant("fo23");
  UnitCodewordFold out;
  out.coeffs_.assign(coeffs.begin(), coeffs.end());
  out.j_ = j;
  out.d_ = d;
  auto make = [&](auto basis_or) -> Status {
    if (!basis_or.ok()) return ProverError::invariant("fo07");
    out.tw_ = twiddles(basis_or.value(), d, j);
    return {};
  };
  Status s = field == kFieldB32 ? make(cantor_basis_b32(d)) : field == kFieldB64 ? make(cantor_basis_b64(d))
                                                                                : make(cantor_basis_b128(d));
  if (!s.ok()) return std::move(s).error();
  return out;
}

// out must hold one initialised value per block, since results are added to it. The cells are
// copied before any work, so the source buffer stays as it was.
template <class F, uint64_t J, bool Butterflies>
void UnitCodewordFold::add_blocks(const Twiddles<F>& tw, const F* cells, uint64_t blocks, uint64_t q0,
                                  B256* out) const {
  constexpr size_t n = size_t{1} << J;
  // Blocks a batch: their butterflies, then one lift of all their values
  // (the bulk embedding, no index depending on a cell), then the dots.
  constexpr size_t kBatch = 256 / n;
  alignas(64) F a[kBatch * n];
  alignas(64) B128 lanes[kBatch * n];
  const uint64_t mask = (uint64_t{1} << kDigit) - 1;
  for (uint64_t i0 = 0; i0 < blocks; i0 += kBatch) {
    const size_t m = static_cast<size_t>(std::min<uint64_t>(kBatch, blocks - i0));
    std::copy_n(cells + (i0 << J), m * n, a);
    for (uint64_t l = 0; Butterflies && l < J; ++l) {
      const std::vector<F>* digits = tw.digits.data() + l * tw.digit_count;
      const F* inner = tw.inner.data() + l * 8;
      for (size_t i = 0; i < m; ++i) {
        // Twiddles depend on the block's number in the whole domain, not in this call, hence q0.
        const uint64_t q = q0 + i0 + i;
        F base{};
        for (uint64_t g = 0; g < tw.digit_count; ++g) base = base + digits[g][(q >> (kDigit * g)) & mask];
        F* y = a + i * n;
        for (size_t e = 0; e < (n >> (l + 1)); ++e) {
          const F x = base + inner[e];
          for (size_t par = 0; par < (size_t{1} << l); ++par) {
            // Partners in layer l are 2^l apart: l = 1, e = 1, par = 0 pairs cells 4 and 6.
            const size_t k0 = ((2 * e) << l) | par, k1 = k0 + (size_t{1} << l);
            // Inverts the forward butterfly. The pair holds even + x odd and even + (x + 1) odd,
            // because beta_0 is 1; their sum is odd, and adding x odd to the first leaves even.
            const F odd = y[k0] + y[k1];
            y[k0] = y[k0] + x * odd;
            y[k1] = odd;
          }
        }
      }
    }
    if constexpr (std::is_same_v<F, B32>)
      embed_b32_into_b128({a, m * n}, {lanes, m * n});
    else if constexpr (std::is_same_v<F, B64>)
      embed_b64_into_b128({a, m * n}, {lanes, m * n});
    else
      std::copy_n(a, m * n, lanes);
    for (size_t i = 0; i < m; ++i) out[i0 + i] += dot_b128_b256(lanes + i * n, coeffs_.data(), n);
  }
  secure_wipe(a, sizeof a);
  secure_wipe(lanes, sizeof lanes);
}

// position is the place in the codeword of the cell at from, and it selects the twiddles; from
// itself is only an offset into the buffer and need not be a multiple of the block size.
void UnitCodewordFold::add(const UnitBuffer& cells, uint64_t from, uint64_t count, uint64_t position,
                           B256* out) const {
  add_any(true, cells, from, count, position, out);
}

// For cells whose last j layers were never applied: there is nothing to undo, so only the dot
// product remains and no position matters.
void UnitCodewordFold::add_unfinished(const UnitBuffer& cells, uint64_t from, uint64_t count, B256* out) const {
  add_any(false, cells, from, count, 0, out);
}

void UnitCodewordFold::add_any(bool butterflies, const UnitBuffer& cells, uint64_t from, uint64_t count,
                               uint64_t position, B256* out) const {
  const uint64_t block = uint64_t{1} << j_;
  // The order of the tests matters: from and position are bounded before they are subtracted, so
  // neither difference can wrap.
  if (count % block != 0 || position % block != 0 || from > cells.size() || count > cells.size() - from ||
      (d_ < 64 && (position >> d_ != 0 || count > (uint64_t{1} << d_) - position)))
    internal_fault("UnitCodewordFold::add: blocks past the buffer or the domain");
  if (count == 0) return;
  std::visit(
      [&](const auto& tw) {
        // A fold that holds no twiddles adds nothing.
        if constexpr (!std::is_same_v<std::decay_t<decltype(tw)>, std::monostate>) {
          using F = typename std::decay_t<decltype(tw.inner)>::value_type;
          const F* c = cells.cells<F>().data() + from;
          const uint64_t blocks = count >> j_, q0 = position >> j_;
          auto run = [&]<uint64_t J>() {
            if (butterflies)
              add_blocks<F, J, true>(tw, c, blocks, q0, out);
            else
              add_blocks<F, J, false>(tw, c, blocks, q0, out);
          };
          // Turns the runtime j into a template argument so that block sizes are compile-time
          // constants; create admits nothing above 4, so the default case is exactly 4.
          switch (j_) {
            case 0: return run.template operator()<0>();
            case 1: return run.template operator()<1>();
            case 2: return run.template operator()<2>();
            case 3: return run.template operator()<3>();
            default: return run.template operator()<4>();
          }
        }
      },
      tw_);
}

}  // namespace morvat
