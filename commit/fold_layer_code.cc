#include "commit/fold_layer_code.h"

#include <algorithm>
#include <vector>

#include "field/multi_column_ntt.h"
#include "field/ntt_butterfly.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"

namespace morvat {
namespace {

constexpr size_t kPiece = 4096;
// Pieces of a half worked on alone below its upper layers: 128 KiB, well
// inside a core's own cache. Where it saves a sweep of group passes over the
// half, a task takes a block of up to 2^kBlockLog values (512 KiB, in the
// shared cache) down to its pieces first.
constexpr uint64_t kPieceLog = 12;
constexpr uint64_t kBlockLog = 14;

// Butterflies j in [lo, hi) of one block too long for one task: u =
// data[j], v = data[j + half]; u += w v, then v += u.
void butterflies(B256* data, size_t half, size_t lo, size_t hi, const B256& w) {
  b256_mul_const_add(data + lo, data + half + lo, hi - lo, w);
  for (size_t j = lo; j < hi; ++j) data[half + j] += data[j];
}

}  // namespace

Result<LayerCode> LayerCode::create(uint64_t t, uint64_t rate) {
  auto basis = cantor_basis_b256(t + rate);
  if (!basis.ok()) return ProverError::invariant("fo17");
  auto full = AdditiveNtt::create(static_cast<uint32_t>(t));
  if (!full.ok()) return ProverError::invariant("fo18");
  auto half = AdditiveNtt::create(static_cast<uint32_t>(t > 1 ? t - 1 : t));
  if (!half.ok()) return ProverError::invariant("fo18");
  return LayerCode(t, rate, basis.value(), std::move(full).value(), std::move(half).value());
}

B256 LayerCode::coset_shift(uint64_t v) const {
  if (rate_ < 64 && (v >> rate_) != 0) internal_fault("LayerCode: a coset past the codeword");
  B256 shift{};
  for (uint64_t j = 0; j < rate_; ++j)
    if ((v >> j) & 1) shift += basis_[t_ + j];
  return shift;
}

void LayerCode::top_half(std::span<const B256> message, const NttOffsets& offsets, uint64_t h,
                         std::span<B256> out) const {
  const size_t half = size_t{1} << (t_ - 1);
  if (message.size() != 2 * half || out.size() != half || h > 1)
    internal_fault("LayerCode: a half of another length than the message's");
  // u' = u + w v is the lower half; v' = v + u' = u + (1 + w) v the upper.
  B256 w = full_.block_twiddle(offsets, static_cast<uint32_t>(t_ - 1), 0);
  if (h == 1) w += B256::one();
  const B256* m = message.data();
  B256* o = out.data();
  par::for_each_chunk(half, kPiece, [&](size_t lo, size_t hi) {
    std::copy(m + lo, m + hi, o + lo);
    b256_mul_const_add(o + lo, m + half + lo, hi - lo, w);
  });
}

void LayerCode::encode_half(std::span<const B256> message, uint64_t v, uint64_t h, std::span<B256> out) const {
  if (t_ == 0) internal_fault("LayerCode: a one-value coset has no halves");
  const B256 shift = coset_shift(v);
  top_half(message, NttOffsets::of(shift, static_cast<uint32_t>(t_)), h, out);
  if (t_ == 1) return;
  // The upper half is the transform at the shift moved by beta_(t-1).
  const B256 half_shift = h == 0 ? shift : shift + basis_[t_ - 1];
  if (!half_.forward(out, half_shift).ok()) internal_fault("LayerCode: a half of another length");
}

void LayerCode::encode_half_pieces(std::span<const B256> message, uint64_t v, uint64_t h, std::span<B256> out,
                                   uint64_t piece_log,
                                   const std::function<void(uint64_t, std::span<const B256>)>& on_piece) const {
  if (t_ == 0 || piece_log > t_ - 1) internal_fault("LayerCode: pieces longer than a half");
  const uint64_t m = t_ - 1;  // the half's own transform
  const uint64_t base = std::max(kPieceLog, piece_log);
  if (m <= base || out.size() < AdditiveNtt::kParallelThreshold) {
    encode_half(message, v, h, out);
    on_piece(0, out);
    return;
  }
  const B256 shift = coset_shift(v);
  top_half(message, NttOffsets::of(shift, static_cast<uint32_t>(t_)), h, out);
  // The half's transform at its own shift, as half_.forward lays it out: the
  // upper layers five at a time over the whole half, then each block's layers
  // above its pieces in one task, then each piece's lower layers and its
  // hand-over in one task, in cache.
  const NttOffsets offsets = NttOffsets::of(h == 0 ? shift : shift + basis_[t_ - 1], static_cast<uint32_t>(m));
  const GroupContext ctx{offsets, static_cast<uint32_t>(m), half_};
  // The fewest group passes: layers m - 1 .. low in passes of five, the
  // lowest such low from base up to kBlockLog.
  auto passes = [&](uint64_t low) { return (m - low + kGroupMaxLayers - 1) / kGroupMaxLayers; };
  uint64_t low = base;
  for (uint64_t l = base + 1; l <= std::min(kBlockLog, m - 1); ++l)
    if (passes(l) < passes(low)) low = l;
  par::on_pool([&] {
    const size_t budget = 8 * current_num_threads();
    for (uint64_t top = m; top > low;) {
      const uint64_t bottom = std::max(top >= kGroupMaxLayers ? top - kGroupMaxLayers : 0, low);
      group_pass({bottom, top, 1}, out.data(), out.size(), 0, budget, ctx);
      top = bottom;
    }
    const size_t count = out.size() >> low;
    const uint64_t split = low - base;
    const uint64_t part_log = base;
    auto finish = [&](uint64_t part) {
      B256* p = out.data() + (part << part_log);
      for (uint64_t i = part_log; i-- > 0;)
        half_.layer_pass(p, size_t{1} << part_log, static_cast<uint32_t>(i), part << (part_log - 1 - i), offsets,
                         true);
      on_piece(part << part_log, std::span<const B256>(p, size_t{1} << part_log));
    };
    par::for_each_index(count, [&](size_t q) {
      B256* p = out.data() + (q << low);
      for (uint64_t i = low; i-- > part_log;)
        half_.layer_pass(p, size_t{1} << low, static_cast<uint32_t>(i), uint64_t{q} << (low - 1 - i), offsets, true);
      if (split == 0) {
        finish(q);
        return;
      }
      par::for_each_index(size_t{1} << split, [&](size_t r) { finish((uint64_t{q} << split) | r); });
    });
  });
}

void LayerCode::encode_coset(std::span<const B256> message, uint64_t v, std::span<B256> out) const {
  if (message.size() != (uint64_t{1} << t_) || out.size() != message.size())
    internal_fault("LayerCode: a coset of another length than the message's");
  std::copy(message.begin(), message.end(), out.begin());
  if (!full_.forward(out, coset_shift(v)).ok()) internal_fault("LayerCode: a coset of another length");
}

void LayerCode::encode_blocks(std::span<const B256> message, uint64_t v, uint64_t k, std::span<const uint64_t> blocks,
                              std::span<B256> out, std::span<B256> scratch) const {
  const uint64_t t = t_;
  if (k > t || message.size() != (uint64_t{1} << t) || (out.size() >> k) != blocks.size() ||
      (out.size() & ((uint64_t{1} << k) - 1)) != 0)
    internal_fault("LayerCode: blocks of another shape than the coset's");
  for (size_t i = 0; i < blocks.size(); ++i)
    if ((blocks[i] >> (t - k)) != 0 || (i > 0 && blocks[i] <= blocks[i - 1]))
      internal_fault("LayerCode: block indices out of order or past the coset");
  if (blocks.empty()) return;
  const B256 shift = coset_shift(v);
  if (k == t) {
    std::copy(message.begin(), message.end(), out.begin());
    if (!full_.forward(out, shift).ok()) internal_fault("LayerCode: a coset of another length");
    return;
  }
  const NttOffsets offsets = NttOffsets::of(shift, static_cast<uint32_t>(t));
  const uint64_t half = uint64_t{1} << (t - 1);
  if (scratch.size() < half) internal_fault("LayerCode: scratch shorter than half a coset");
  const std::span<B256> buf = scratch.first(half);
  std::vector<uint64_t> needed;
  for (uint64_t h = 0; h < 2; ++h) {
    // The blocks of this half.
    const auto first = std::lower_bound(blocks.begin(), blocks.end(), h << (t - 1 - k));
    const auto last = std::lower_bound(blocks.begin(), blocks.end(), (h + 1) << (t - 1 - k));
    if (first == last) continue;
    const std::span<const uint64_t> own(first, last);
    top_half(message, offsets, h, buf);
    // Layers t - 2 .. k: the butterflies of the blocks above the wanted ones
    // (global block e of layer i holds values [e 2^(i+1), (e + 1) 2^(i+1))).
    // Near the top every block leads to a wanted one: those layers run in
    // full, five a sweep over the half.
    uint64_t dense = t - 1;  // layers dense .. t - 2 run in full
    for (; dense > k; --dense) {
      const uint64_t shift = dense - k;  // a wanted block's block at layer dense - 1
      size_t count = 0;
      for (size_t q = 0; q < own.size(); ++q) count += q == 0 || (own[q] >> shift) != (own[q - 1] >> shift);
      if (count != (uint64_t{1} << (t - 1 - dense))) break;
    }
    if (dense < t - 1) {
      const GroupContext ctx{offsets, static_cast<uint32_t>(t), full_};
      par::on_pool([&] {
        const size_t budget = 8 * current_num_threads();
        for (uint64_t top = t - 1; top > dense;) {
          const uint64_t bottom = std::max(top >= kGroupMaxLayers ? top - kGroupMaxLayers : 0, dense);
          group_pass({bottom, top, 1}, buf.data(), half, h << (t - 1 - top), budget, ctx);
          top = bottom;
        }
      });
    }
    // Indices of this half's values in buf (global index minus h * half), so
    // that no pointer is formed before buf's start.
    const size_t base = h * half;
    for (uint64_t i = dense; i-- > k;) {
      needed.clear();
      for (uint64_t f : own)
        if (needed.empty() || needed.back() != (f >> (i + 1 - k))) needed.push_back(f >> (i + 1 - k));
      const size_t len = size_t{1} << i;
      const size_t pieces = (len + kPiece - 1) / kPiece;
      par::for_each_index(needed.size() * pieces, [&](size_t item) {
        const uint64_t e = needed[item / pieces];
        B256* block = buf.data() + ((e << (i + 1)) - base);
        if (pieces == 1) {
          full_.layer_pass(block, 2 * len, static_cast<uint32_t>(i), e, offsets, true);
          return;
        }
        const size_t lo = item % pieces * kPiece;
        butterflies(block, len, lo, lo + kPiece, full_.block_twiddle(offsets, static_cast<uint32_t>(i), e));
      }, std::max<size_t>(1, kPiece / len));
    }
    // The wanted blocks' own layers k - 1 .. 0, each block on its own.
    const size_t at = static_cast<size_t>(first - blocks.begin());
    par::for_each_index(own.size(), [&](size_t q) {
      const uint64_t f = own[q];
      B256* block = buf.data() + ((f << k) - base);
      for (uint64_t i = k; i-- > 0;)
        full_.layer_pass(block, size_t{1} << k, static_cast<uint32_t>(i), f << (k - 1 - i), offsets, true);
      std::copy(block, block + (size_t{1} << k), out.data() + ((at + q) << k));
    });
  }
}

}  // namespace morvat
