/*
 * Computes the 255 squaring wires that carry the narrow claims' share of the evaluation batch.
 * Terms are first sorted into per-group tables by the bytes of their public value, and these
 * tables become 256 bit-plane sums per group. The Frobenius powers then act on those sums instead
 * of on each term. prove_ring_switch folds the resulting d from its last entry to its first, so
 * that a_0 is the sum of d[i]^(2^i).
 */
#include "commit/outer/ring_switch.h"

#include <array>

#include "platform/internal_fault.h"
#include "platform/wiping_vector.h"

namespace morvat {
namespace {

constexpr uint64_t kChain = kSquaringChainLength;

}  // namespace

Result<WipingVector<B256>> ring_switch_coefficients(const OuterStatement& statement, std::span<const B256> pad) {
  const ClaimStatement& claim = statement.claim;
  if (!claim.coefficient_groups) internal_fault("ring switching of a statement without its squaring chain");
  const auto& groups = *claim.coefficient_groups;
  // Gathered first: a missing entry fails before any work.
  WipingVector<B256> entries(claim.linearized_terms.size());
  for (size_t j = 0; j < claim.linearized_terms.size(); ++j) {
    const uint32_t wire = claim.linearized_terms[j].wire;
    if (wire >= pad.size()) return ProverError::protocol("outer", "lp05");
    entries[j] = pad[wire];
  }
  // Per group, slot (r, s) sums the pad entries of the terms whose value has
  // byte s at position r; the bit planes E_k then sum those with bit k set.
  std::vector<WipingVector<B256>> planes;
  std::vector<uint8_t> touched(groups.size(), 0);
  {
    std::vector<WipingVector<B256>> slots(groups.size());
    for (size_t j = 0; j < claim.linearized_terms.size(); ++j) {
      const LinearizedTerm& t = claim.linearized_terms[j];
      check_index(t.group, groups.size());
      WipingVector<B256>& table = slots[t.group];
      if (table.empty()) table = WipingVector<B256>(32 * 256);
      const std::array<uint8_t, 32> bytes = t.value.bytes();
      for (size_t r = 0; r < 32; ++r) table[r * 256 + bytes[r]] += entries[j];
      touched[t.group] = 1;
    }
    planes.resize(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
      if (!touched[g]) continue;
      planes[g] = WipingVector<B256>(256);
      // Byte value 0 sets no bit, so s starts at 1. A value byte of 5 at position 2 reaches planes
      // 16 and 18.
      for (size_t r = 0; r < 32; ++r)
        for (size_t s = 1; s < 256; ++s)
          for (size_t k = 0; k < 8; ++k)
            if ((s >> k) & 1) planes[g][8 * r + k] += slots[g][r * 256 + s];
    }
  }
  const LinearizedTables& lt = claim.linearized_tables;
  WipingVector<B256> d(kChain);
  for (uint64_t i = 1; i <= kChain; ++i) {
    // Squaring 128 times is the identity on B128, so the tables repeat: power 130 uses entry 2.
    const uint64_t m = i % 128;
    // t^(2^i) = t + b_m, plus one from i = 128 on (the trace of K is one).
    B256 beta = lt.t + B256::from_b128(lt.frob_t[m]);
    if (i >= 128) beta += B256::one();
    for (size_t g = 0; g < groups.size(); ++g) {
      if (!touched[g]) continue;
      if (groups[g].size() <= kChain) internal_fault("ring switching: a weight list of 255 or fewer entries");
      const B256& w = groups[g][i];
      if (w.is_zero()) continue;
      const WipingVector<B256>& e = planes[g];
      B128 x1_lo, x1_hi, x2_lo, x2_hi;
      for (size_t k = 0; k < 128; ++k) {
        const B128 lambda = lt.frob_basis[k][m];
        x1_lo += lambda * e[k].c0;
        x1_hi += lambda * e[k].c1;
        x2_lo += lambda * e[128 + k].c0;
        x2_hi += lambda * e[128 + k].c1;
      }
      // With v = v1 + t v2, v^(2^i) is v1^(2^i) + t^(2^i) v2^(2^i), so planes 0 to 127 stand alone
      // and planes 128 to 255 take the factor beta.
      const B256 f = B256{x1_lo, x1_hi} + beta * B256{x2_lo, x2_hi};
      d[kChain - i] += w * f;
    }
  }
  return d;
}

// A chain without narrow terms needs no pad: d stays zero and 255 zero wires come back.
Result<WipingVector<OuterWire>> prove_ring_switch(const OuterStatement& statement, const OneTimePad* pad) {
  if (!statement.has_chain()) return WipingVector<OuterWire>{};
  if (pad == nullptr && !statement.claim.linearized_terms.empty()) return ProverError::protocol("outer", "lp05");
  Result<WipingVector<B256>> d =
      ring_switch_coefficients(statement, pad != nullptr ? pad->entries() : std::span<const B256>{});
  if (!d) return std::move(d).error();
  WipingVector<OuterWire> wires(kChain);
  B256 a;
  // Runs downward because wire i needs the a of wire i + 1; a starts at zero, so a_254 is d[254]
  // itself.
  for (size_t i = kChain; i-- > 0;) {
    a = (*d)[i] + B256::square(a);
    wires[i] = {a, a, B256::square(a)};
  }
  return wires;
}

}  // namespace morvat
