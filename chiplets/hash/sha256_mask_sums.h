#pragma once

// The mask paths' coefficient sums: for each mask kind e and pair j of a
// chunk, sums[64 e + j] gets the sum of the coefficients of the roots whose
// mask e has bit j set. The roots come eight at a time, in the order the walk
// visits them, and every eight has a table of the sums of all subsets of
// their coefficients: a pair then takes one table entry per eight roots and
// kind, in place of one addition per root whose bit is set. The tables hold
// public coefficients only; the masks are the witness's and are wiped.

#include <emmintrin.h>

#include <cstdint>
#include <span>
#include <vector>

#include "chiplets/hash/sha256_kernel.h"
#include "chiplets/hash/sha256_round_roots.h"
#include "field/binary_field.h"
#include "platform/internal_fault.h"
#include "platform/secure_wipe.h"

namespace morvat {

inline constexpr unsigned kSha256GroupRoots = 8;
inline constexpr unsigned kSha256GroupEntries = 1u << kSha256GroupRoots;

// The round roots of every round in walk order, grouped by eight: group g's
// table at 256 g, entry s the sum of the coefficients of its roots at the set
// bits of s (a short last group takes zero for the roots it lacks).
inline std::vector<B256> sha256_subset_tables(const Sha256Kernel& k) {
  struct Blank {
    Blank operator^(const Blank&) const { return {}; }
  };
  struct Order {
    std::vector<uint64_t> roots;
    void quad(uint64_t root, const Blank&, const Blank&, const Blank&) { roots.push_back(root); }
    void linear(uint64_t root, const Blank&) { roots.push_back(root); }
  } order;
  for (size_t t = 0; t < k.blocks.size(); ++t)
    sha256_round_roots([](unsigned, unsigned) { return Blank{}; }, Blank{}, 480 * t, order);
  const size_t groups = (order.roots.size() + kSha256GroupRoots - 1) / kSha256GroupRoots;
  std::vector<B256> tables(groups * kSha256GroupEntries, B256::zero());
  for (size_t g = 0; g < groups; ++g) {
    B256* t = tables.data() + g * kSha256GroupEntries;
    for (unsigned r = 0; r < kSha256GroupRoots; ++r) {
      const size_t at = g * kSha256GroupRoots + r;
      B256 c = B256::zero();
      if (at < order.roots.size()) {
        check_index(order.roots[at], k.alphas.size());
        c = k.alphas[order.roots[at]];
      }
      const unsigned bit = 1u << r;
      for (unsigned s = 0; s < bit; ++s) t[bit + s] = t[s] + c;
    }
  }
  return tables;
}

// Collects the M masks of each root in walk order and adds them into the sums
// eight roots at a time.
template <unsigned M>
class Sha256MaskGroups {
 public:
  Sha256MaskGroups(std::span<const B256> tables, B256* sums) : tables_(tables), sums_(sums) {}
  Sha256MaskGroups(const Sha256MaskGroups&) = delete;
  Sha256MaskGroups& operator=(const Sha256MaskGroups&) = delete;
  ~Sha256MaskGroups() { secure_wipe(masks_, sizeof masks_); }

  // The next root's masks, zero, for the caller to fill before commit().
  uint64_t* next() { return masks_[slot_]; }
  void commit() {
    if (++slot_ == kSha256GroupRoots) flush();
  }
  // Adds a short last group; afterwards every table must have been used.
  void finish() {
    if (slot_ != 0) flush();
    if (group_ * kSha256GroupEntries != tables_.size()) internal_fault("sha256 kernel: roots and subset tables differ");
  }

 private:
  void flush() {
    if ((group_ + 1) * kSha256GroupEntries > tables_.size()) internal_fault("sha256 kernel: more roots than subset tables");
    const B256* t = tables_.data() + group_ * kSha256GroupEntries;
    for (unsigned e = 0; e < M; ++e) {
      uint64_t any = 0;
      for (unsigned r = 0; r < kSha256GroupRoots; ++r) any |= masks_[r][e];
      if (any == 0) continue;
      uint8_t idx[64];
      transpose(e, idx);
      B256* s = sums_ + 64 * e;
      for (unsigned j = 0; j < 64; ++j) s[j] += t[idx[j]];
    }
    for (auto& row : masks_)
      for (uint64_t& m : row) m = 0;
    slot_ = 0;
    ++group_;
  }

  // idx[j] bit r = bit j of root r's mask e: the eight masks' bytes gathered
  // by position, then each bit of every byte read out with a byte mask.
  void transpose(unsigned e, uint8_t (&idx)[64]) const {
    auto row = [&](unsigned r) { return _mm_cvtsi64_si128(static_cast<long long>(masks_[r][e])); };
    const __m128i x01 = _mm_unpacklo_epi8(row(0), row(1)), x23 = _mm_unpacklo_epi8(row(2), row(3));
    const __m128i x45 = _mm_unpacklo_epi8(row(4), row(5)), x67 = _mm_unpacklo_epi8(row(6), row(7));
    const __m128i y0 = _mm_unpacklo_epi16(x01, x23), y1 = _mm_unpackhi_epi16(x01, x23);
    const __m128i y2 = _mm_unpacklo_epi16(x45, x67), y3 = _mm_unpackhi_epi16(x45, x67);
    // z[q]: byte 2q of every mask in its low half, byte 2q + 1 in its high half.
    const __m128i z[4] = {_mm_unpacklo_epi32(y0, y2), _mm_unpackhi_epi32(y0, y2), _mm_unpacklo_epi32(y1, y3),
                          _mm_unpackhi_epi32(y1, y3)};
    for (unsigned q = 0; q < 4; ++q) {
      __m128i v = z[q];
      // Bit 7 first: shifting left by one brings the next lower bit of every
      // byte to its top (no bit crosses into a byte's top from below).
      for (int b = 7; b >= 0; --b) {
        const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(v));
        idx[16 * q + b] = static_cast<uint8_t>(bits);
        idx[16 * q + 8 + b] = static_cast<uint8_t>(bits >> 8);
        v = _mm_slli_epi64(v, 1);
      }
    }
  }

  std::span<const B256> tables_;
  B256* sums_;
  uint64_t masks_[kSha256GroupRoots][M] = {};
  unsigned slot_ = 0;
  size_t group_ = 0;
};

}  // namespace morvat
