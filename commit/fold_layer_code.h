#pragma once

// The Reed-Solomon code of a fold layer: a message of 2^t values has 2^rate
// cosets of 2^t values, coset v the additive NTT of the message at the shift
// of v's bits on the Cantor basis elements t .. t + rate - 1. A coset is
// made a half at a time: the NTT's top butterfly layer is taken straight from
// the message into a half-size buffer, and the rest of that half is the
// half-size transform at the half's own shift. So no more than half a coset
// is ever held besides the message, at the cost of one butterfly layer. The
// openings evaluate only the blocks that hold queried leaves: below the top
// layer, each layer's butterflies run over the blocks that lead to them.

#include <cstdint>
#include <functional>
#include <span>

#include "field/additive_ntt.h"
#include "field/binary_field.h"
#include "field/cantor_basis.h"
#include "platform/result.h"

namespace morvat {

class LayerCode {
 public:
  // Errors (Invariant): "fo17" no Cantor basis of dimension t + rate, "fo18"
  // no transform of 2^t values (t = 0 among them).
  static Result<LayerCode> create(uint64_t t, uint64_t rate);

  uint64_t log_message() const { return t_; }
  uint64_t rate() const { return rate_; }

  // Values [h 2^(t-1), (h + 1) 2^(t-1)) of coset v into out (2^(t-1) long),
  // h = 0 or 1. A wrong length, coset or half is an internal fault.
  void encode_half(std::span<const B256> message, uint64_t v, uint64_t h, std::span<B256> out) const;
  // encode_half, handing the half over in pieces as soon as each is final:
  // on_piece(offset in out, values) for pieces that tile out, each a
  // multiple of 2^piece_log long (piece_log at most t - 1), in any order and
  // on any worker. Below the upper layers each piece runs on its own, in
  // cache, so the caller's work on it (hashing) follows while it is there.
  void encode_half_pieces(std::span<const B256> message, uint64_t v, uint64_t h, std::span<B256> out,
                          uint64_t piece_log,
                          const std::function<void(uint64_t, std::span<const B256>)>& on_piece) const;
  // The whole of coset v into out (2^t long).
  void encode_coset(std::span<const B256> message, uint64_t v, std::span<B256> out) const;

  // Blocks of 2^k consecutive values of coset v at the sorted, distinct block
  // indices, written block after block into out (blocks.size() 2^k long).
  // scratch holds 2^(t-1) values (none needed when k = t). A wrong length, an index
  // out of order or past the coset is an internal fault.
  void encode_blocks(std::span<const B256> message, uint64_t v, uint64_t k, std::span<const uint64_t> blocks,
                     std::span<B256> out, std::span<B256> scratch) const;

 private:
  LayerCode(uint64_t t, uint64_t rate, const CantorBasis<B256>& basis, AdditiveNtt full, AdditiveNtt half)
      : t_(t), rate_(rate), basis_(basis), full_(std::move(full)), half_(std::move(half)) {}

  B256 coset_shift(uint64_t v) const;
  // out = half h of the message after the top butterfly layer of coset v.
  void top_half(std::span<const B256> message, const NttOffsets& offsets, uint64_t h, std::span<B256> out) const;

  uint64_t t_;
  uint64_t rate_;
  CantorBasis<B256> basis_;  // dimension t + rate
  AdditiveNtt full_;         // 2^t values
  AdditiveNtt half_;         // 2^(t-1) values (2^t when t = 1: unused)
};

}  // namespace morvat
