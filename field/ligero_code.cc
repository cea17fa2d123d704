#include "field/ligero_code.h"

#include <algorithm>
#include <bit>

#include "field/tower_basis.h"
#include "field/tower_mul.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/result.h"
#include "platform/secure_wipe.h"

namespace morvat {
namespace {

constexpr const char* kLigero = "ligero";

ProverError ligero_error(const char* message) { return ProverError::protocol(kLigero, message); }

// The parallel copy of the coefficients into a block, 64 KiB a piece.
constexpr size_t kCopyChunk = 2048;

const char* transform_error_text(const NttError& e) {
  return e.kind == NttError::Kind::TwiddleAllocation ? "transform twiddle table allocation failed"
                                                     : "transform size has no Cantor basis";
}

}  // namespace

B256 subspace_poly_tower(const B256& x, uint64_t count) {
  using Ops = detail::tower::SseOps;
  B256 y = x;
  for (uint64_t i = 0; i < count; ++i) {
    // (a0 + a1 t)^2 = (a0^2 + K a1^2) + a1^2 t; K is c_7 in tower form.
    const B128 s0 = detail::tower::square128<Ops>(y.c0);
    const B128 s1 = detail::tower::square128<Ops>(y.c1);
    const B256 sq{s0 + detail::tower::mul_c7<Ops>(s1), s1};
    y = sq + y;
  }
  return y;
}

Result<LigeroCode> LigeroCode::create(uint64_t k, uint64_t n) {
  if (!std::has_single_bit(k) || !std::has_single_bit(n)) return ligero_error("code and domain lengths must be powers of two");
  const uint32_t log_k = static_cast<uint32_t>(std::countr_zero(k));
  const uint32_t log_n = static_cast<uint32_t>(std::countr_zero(n));
  if (!(log_k >= 1 && log_k < log_n)) return ligero_error("require 1 <= log_k < log_n <= 63");
  const Result<CantorBasis<B256>, CantorError> basis = cantor_basis_b256(log_n + 1);
  if (!basis.ok()) return ligero_error("Cantor chain has no next basis element");
  const CantorBasis<B256>& b = basis.value();
  const B256 shift = b[log_n];
  if (subspace_poly_tower(poly_to_tower(shift), log_n).is_zero())
    return ligero_error("coset shift landed inside the message subspace");
  Result<AdditiveNtt, NttError> message = AdditiveNtt::create(log_k);
  if (!message.ok()) return ligero_error(transform_error_text(message.error()));
  Result<AdditiveNtt, NttError> codeword = AdditiveNtt::create(log_n);
  if (!codeword.ok()) return ligero_error(transform_error_text(codeword.error()));
  Result<AdditiveNtt, NttError> product = AdditiveNtt::create(log_k + 1);
  if (!product.ok()) return ligero_error(transform_error_text(product.error()));
  return LigeroCode(b, shift, std::move(message).value(), std::move(codeword).value(), std::move(product).value(), k,
                    n);
}

// Block c of the codeword (k values from c k) is P on the coset
// shift + C_c + span(beta_0 .. beta_(log_k - 1)), C_c the sum of beta_(log_k + b)
// over the set bits b of c: one size-k transform of the coefficients a block,
// where a size-n transform of the zero-padded coefficients would also run its
// top layers over zeros. Block 0 holds the coefficients, so it goes last.
Status LigeroCode::encode_row(std::span<B256> row) const {
  if (row.size() != n_) return ligero_error("row buffer must be domain_len long");
  const std::span<B256> coeffs = row.first(k_);
  if (!message_ntt_.inverse(coeffs, B256::zero()).ok()) return ligero_error("message interpolation rejected its length");
  const uint64_t blocks = n_ / k_;
  const uint32_t log_k = message_ntt_.log_n();
  const bool parallel = n_ >= AdditiveNtt::kParallelThreshold;
  const auto encode_block = [&](uint64_t c) -> Status {
    B256 shift = shift_;
    for (uint64_t bits = c; bits != 0; bits &= bits - 1) shift += basis_[log_k + std::countr_zero(bits)];
    const std::span<B256> block = row.subspan(c * k_, k_);
    if (c != 0) {
      if (parallel && k_ >= AdditiveNtt::kParallelThreshold) {
        par::for_each_chunk(k_, kCopyChunk, [&](size_t b, size_t e) { std::copy(coeffs.data() + b, coeffs.data() + e, block.data() + b); });
      } else {
        std::copy(coeffs.begin(), coeffs.end(), block.begin());
      }
    }
    // A transform of k values runs on the pool by itself from 2^15 on.
    const auto done = parallel ? message_ntt_.forward(block, shift) : message_ntt_.forward_sequential(block, shift);
    if (!done.ok()) return ligero_error("codeword evaluation rejected its length");
    return {};
  };
  if (parallel) {
    const Status rest = par::try_for_each_index(blocks - 1, [&](size_t i) { return encode_block(i + 1); });
    if (!rest.ok()) return rest;
  } else {
    for (uint64_t c = 1; c < blocks; ++c)
      if (Status s = encode_block(c); !s.ok()) return s;
  }
  return encode_block(0);
}

namespace {

Result<std::vector<B256>> interpolate_in_place(const LigeroCode& code, std::vector<B256>& values, uint64_t m) {
  if (values.size() != code.n()) return ligero_error("coefficient extraction needs a domain_len buffer");
  if (!code.codeword_ntt().inverse(values, code.shift()).ok())
    return ligero_error("coset interpolation rejected its length");
  const auto tail = values.begin() + static_cast<ptrdiff_t>(m);
  if (!std::all_of(tail, values.end(), [](const B256& c) { return c.is_zero(); }))
    return ProverError::protocol("outer", "lp09");
  std::vector<B256> out(m);
  if (m != 0) poly_to_tower_batch(values.data(), out.data(), m);
  return out;
}

}  // namespace

// The values are transformed in their own buffer: it is consumed anyway, so a
// fresh copy would only cost time. They may be masked witness values, so the
// buffer is wiped whatever the outcome.
Result<std::vector<B256>> interpolate_coset_coefficients(const LigeroCode& code, std::vector<B256> values,
                                                         uint64_t m) {
  if (m > code.n()) internal_fault("coset interpolation: more coefficients asked for than the domain holds");
  Result<std::vector<B256>> out = interpolate_in_place(code, values, m);
  secure_wipe(values.data(), values.capacity() * sizeof(B256));
  return out;
}

}  // namespace morvat
