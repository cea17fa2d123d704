#pragma once

// The Reed-Solomon code over B256 of the outer (Ligero-style) statement. A
// message of k = 2^log_k values is read as the values of a polynomial P of
// degree below k at the points of span(beta_0 .. beta_(log_k - 1)), index x
// standing for the sum of beta_b over the set bits b of x; its codeword is the
// n = 2^log_n values of P on the coset beta_(log_n) + span(beta_0 ..
// beta_(log_n - 1)), which shares no point with the message subspace.
// Encoding is one inverse and one forward additive NTT in the caller's row.
// The code is immutable once built and may be shared by any number of
// threads.

#include <cstdint>
#include <span>
#include <vector>

#include "field/additive_ntt.h"
#include "field/binary_field.h"
#include "field/cantor_basis.h"
#include "platform/prover_error.h"
#include "platform/result.h"

namespace morvat {

class LigeroCode {
 public:
  // k and n powers of two with 1 <= log_k < log_n <= 63; errors are Protocol
  // errors of component "ligero".
  static Result<LigeroCode> create(uint64_t k, uint64_t n);

  // row[0, k) holds the message on entry; on success row[0, n) holds the
  // codeword, row[x] = P(beta_(log_n) + sum of beta_b over the set bits b of
  // x). A row of any length but n is refused before anything is written.
  Status encode_row(std::span<B256> row) const;

  // beta_0 .. beta_(log_n), polynomial form.
  const CantorBasis<B256>& basis() const { return basis_; }
  // beta_(log_n), polynomial form.
  const B256& shift() const { return shift_; }
  // 2^log_k points, used with shift 0.
  const AdditiveNtt& message_ntt() const { return message_ntt_; }
  // 2^log_n points, used with shift().
  const AdditiveNtt& codeword_ntt() const { return codeword_ntt_; }
  // 2^(log_k + 1) points, used with shift 0: products of two messages (degree
  // below 2k) on span(beta_0 .. beta_(log_k)).
  const AdditiveNtt& product_ntt() const { return product_ntt_; }
  uint64_t k() const { return k_; }
  uint64_t n() const { return n_; }

 private:
  LigeroCode(const CantorBasis<B256>& basis, const B256& shift, AdditiveNtt message, AdditiveNtt codeword,
             AdditiveNtt product, uint64_t k, uint64_t n)
      : basis_(basis),
        shift_(shift),
        message_ntt_(std::move(message)),
        codeword_ntt_(std::move(codeword)),
        product_ntt_(std::move(product)),
        k_(k),
        n_(n) {}

  CantorBasis<B256> basis_;
  B256 shift_;
  AdditiveNtt message_ntt_;
  AdditiveNtt codeword_ntt_;
  AdditiveNtt product_ntt_;
  uint64_t k_;
  uint64_t n_;
};

// The n values of a polynomial on the code's coset (consumed) back to its
// novel-basis coefficients; the coefficients from m on must be zero (degree
// below m), else Protocol ("outer", "lp09"). Returns coefficients 0 .. m - 1
// in tower form. m above n is an internal fault.
Result<std::vector<B256>> interpolate_coset_coefficients(const LigeroCode& code, std::vector<B256> values, uint64_t m);

// s_count(x) for x in tower coordinates, s_0(y) = y, s_(i+1)(y) = s_i(y)^2 +
// s_i(y), squaring in tower coordinates: POLY_TO_TOWER of the same iteration
// in polynomial form.
B256 subspace_poly_tower(const B256& x, uint64_t count);

}  // namespace morvat
