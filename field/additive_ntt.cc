/*
 * Runs an additive NTT over B256 in place, layer by layer, forward from the top layer down and
 * inverse from the bottom up. Creation computes a Cantor basis and a table of its subset sums; a
 * block's twiddle is the layer's shift offset plus a table entry, plus a high part when the block
 * index outgrows the table. Small or sequential transforms sweep the whole array once per layer.
 * Larger ones handle the upper layers in groups and the lower layers chunk by chunk on the pool.
 */
#include "field/additive_ntt.h"

#include <algorithm>
#include <new>

#include "field/multi_column_ntt.h"
#include "field/ntt_butterfly.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/worker_pool.h"

namespace morvat {
namespace {

constexpr size_t kLowChunk = size_t{1} << AdditiveNtt::kLowLayers;  // 64 KiB of B256

}  // namespace

// Each layer's offset is s^2 + s of the one before, so a zero shift stays zero throughout. The
// product of c1 and kB256K is stored per layer so that butterfly runs need not recompute it.
NttOffsets NttOffsets::of(const B256& shift, uint32_t count) {
  NttOffsets o;
  if (count == 0) return o;
  if (count > 64) internal_fault("layer offsets: more than 64 layers");
  o.s[0] = shift;
  for (uint32_t i = 1; i < count; ++i) o.s[i] = B256::square(o.s[i - 1]) + o.s[i - 1];
  for (uint32_t i = 0; i < count; ++i) o.k_s1[i] = o.s[i].c1 * kB256K;
  return o;
}

Result<AdditiveNtt, NttError> AdditiveNtt::create(uint32_t log_n) {
  if (log_n == 0 || log_n > 63) return NttError::no_cantor_basis(log_n, 63);
  const Result<CantorBasis<B256>, CantorError> basis = cantor_basis_b256(log_n);
  if (!basis.ok()) {
    const CantorError& e = basis.error();
    const uint32_t step = e.kind == CantorError::Kind::NoNextElement ? static_cast<uint32_t>(e.step) : 63;
    return NttError::no_cantor_basis(log_n, step);
  }
  const CantorBasis<B256>& b = basis.value();
  // Layer 0 has the most blocks, 2^(log_n - 1), so a table of that size covers every index. Past
  // the cap, high_part supplies the remaining index bits.
  const uint32_t t = std::min<uint32_t>(log_n - 1, kMaxTableLog);
  std::vector<B256> table;
  try {
    table.resize(size_t{1} << t);
  } catch (const std::bad_alloc&) {
    return NttError::twiddle_allocation(log_n);
  }
  // Doubling: entry 2^(k-1) + j = entry j + beta_k.
  for (uint32_t k = 1; k <= t; ++k) {
    // Bit i of an index selects b[i + 1], so b[0] is not used here. Entry 5 is entry 1 + b[3],
    // that is entry 0 + b[1] + b[3].
    const size_t half = size_t{1} << (k - 1);
    for (size_t j = 0; j < half; ++j) table[half + j] = table[j] + b[k];
  }
  return AdditiveNtt(log_n, b, std::move(table), t);
}

// Sums the basis elements for index bits at or above table_log_; bit table_log_ maps to slot
// table_log_ + 1, continuing the table's numbering. Only c0 is summed, so these elements must have
// no c1 part. Indices within the table give zero.
B128 AdditiveNtt::high_part(uint64_t block) const {
  B128 acc{};
  for (uint64_t hi = block >> table_log_, k = 0; hi != 0; hi >>= 1, ++k) {
    const uint64_t slot = table_log_ + 1 + k;
    if (slot >= 64) internal_fault("additive NTT: twiddle needs a basis slot above 63");
    if (hi & 1) acc += basis_.elements[slot].c0;
  }
  return acc;
}

B256 AdditiveNtt::block_twiddle(const NttOffsets& offsets, uint32_t layer, uint64_t block) const {
  const uint64_t mask = (uint64_t{1} << table_log_) - 1;
  B256 w = offsets.s[layer] + twiddles_[block & mask];
  w.c0 += high_part(block);
  return w;
}

// The first_block argument is the index of data's first block within the whole transform, so a
// chunk gets the same twiddles as a full sweep would give it.
void AdditiveNtt::layer_pass(B256* data, size_t len, uint32_t layer, uint64_t first_block, const NttOffsets& offsets,
                             bool forward) const {
  if (layer >= 64) internal_fault("additive NTT: layer index of 64 or more");
  const size_t half = size_t{1} << layer;
  const size_t blocks = len / (2 * half);
  const uint64_t period = uint64_t{1} << table_log_;
  const B256& s = offsets.s[layer];
  // Runs of blocks inside one table period share the high part of the twiddle.
  for (size_t n = 0; n < blocks;) {
    const uint64_t e = first_block + n;
    const uint64_t idx = e & (period - 1);
    // With a period of 8, first_block 6 and 4 blocks, this makes a run of 2 at table index 6, then
    // a run of 2 at index 0 with a new high part.
    const size_t run = static_cast<size_t>(std::min<uint64_t>(blocks - n, period - idx));
    const ButterflyRun r{data + 2 * half * n, run, half, twiddles_.data() + idx, s.c0 + high_part(e), s.c1,
                         offsets.k_s1[layer]};
    if (forward) {
      ntt_forward_run(r);
    } else {
      ntt_inverse_run(r);
    }
    n += run;
  }
}

void AdditiveNtt::run_sequential(B256* data, const NttOffsets& offsets, bool forward) const {
  const size_t n = size();
  if (forward) {
    for (uint32_t i = log_n_; i-- > 0;) layer_pass(data, n, i, 0, offsets, true);
  } else {
    for (uint32_t i = 0; i < log_n_; ++i) layer_pass(data, n, i, 0, offsets, false);
  }
}

void AdditiveNtt::run_parallel(B256* data, const NttOffsets& offsets, bool forward) const {
  const size_t n = size();
  const size_t budget = 8 * current_num_threads();
  const GroupContext ctx{offsets, log_n_, *this};
  const size_t chunks = n / kLowChunk;
  // Below kLowLayers no block spans two chunks, so chunks can run independently. A chunk holds
  // 2^(kLowLayers - 1 - i) blocks of layer i, hence chunk c starts at c times that number.
  const auto low_layers = [&] {
    par::for_each_index(chunks, [&](size_t c) {
      B256* chunk = data + c * kLowChunk;
      if (forward) {
        for (uint32_t i = kLowLayers; i-- > 0;)
          layer_pass(chunk, kLowChunk, i, uint64_t{c} << (kLowLayers - 1 - i), offsets, true);
      } else {
        for (uint32_t i = 0; i < kLowLayers; ++i)
          layer_pass(chunk, kLowChunk, i, uint64_t{c} << (kLowLayers - 1 - i), offsets, false);
      }
    });
  };
  if (forward) {
    // Groups of up to five layers from the top; the lowest may be shorter.
    for (uint32_t top = log_n_; top > kLowLayers;) {
      // The test on top avoids unsigned wraparound, and the max stops the group where the chunked
      // layers begin. Seven upper layers split into groups of 5 and 2.
      const uint32_t bottom = std::max<uint32_t>(top >= 5 ? top - 5 : 0, kLowLayers);
      group_pass({bottom, top, 1}, data, n, 0, budget, ctx);
      top = bottom;
    }
    low_layers();
  } else {
    // The inverse undoes the layers in reverse order, so the chunked low layers must finish before
    // any group starts.
    low_layers();
    for (uint32_t bottom = kLowLayers; bottom < log_n_;) {
      const uint32_t top = std::min<uint32_t>(bottom + 5, log_n_);
      group_pass({bottom, top, 0}, data, n, 0, budget, ctx);
      bottom = top;
    }
  }
}

Result<void, NttError> AdditiveNtt::transform(std::span<B256> data, const B256& shift, bool forward,
                                               bool may_split) const {
  // A wrong length is rejected before any element is touched.
  if (data.size() != size()) return NttError::length_mismatch(size(), data.size());
  const NttOffsets offsets = NttOffsets::of(shift, log_n_);
  if (!may_split || data.size() < kParallelThreshold) {
    run_sequential(data.data(), offsets, forward);
  } else {
    par::on_pool([&] { run_parallel(data.data(), offsets, forward); });
  }
  return {};
}

Result<void, NttError> AdditiveNtt::forward(std::span<B256> data, B256 shift) const {
  return transform(data, shift, true, true);
}

// To undo a forward transform, pass the same shift, since it enters the twiddles through the layer
// offsets.
Result<void, NttError> AdditiveNtt::inverse(std::span<B256> data, B256 shift) const {
  return transform(data, shift, false, true);
}

Result<void, NttError> AdditiveNtt::forward_sequential(std::span<B256> data, B256 shift) const {
  return transform(data, shift, true, false);
}

Result<void, NttError> AdditiveNtt::inverse_sequential(std::span<B256> data, B256 shift) const {
  return transform(data, shift, false, false);
}

}  // namespace morvat
