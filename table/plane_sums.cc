#include "table/internal/plane_sums.h"

#include <emmintrin.h>

#include <cstring>

#include "platform/internal_fault.h"

namespace morvat::detail {

LowSubsetSums LowSubsetSums::build(std::span<const B256> low) {
  LowSubsetSums t;
  if (low.size() < 8 || low.size() > kMaxTabledWeights) return t;
  t.groups = low.size() / 8;
  t.sums.resize(256 * t.groups);
  for (uint64_t g = 0; g < t.groups; ++g) {
    B256* tg = t.sums.data() + 256 * g;
    tg[0] = B256::zero();
    for (unsigned i = 0; i < 8; ++i) {
      const unsigned half = 1u << i;
      for (unsigned s = 0; s < half; ++s) tg[half + s] = tg[s] + low[8 * g + i];
    }
  }
  return t;
}

void add_plane_sums(std::span<const B256> low, const LowSubsetSums& tables, uint64_t g0, uint64_t groups,
                    const uint8_t* bytes, const uint8_t* next, size_t planes, B256* sums, B256* shifted) {
  if (tables.tabled()) {
    if (g0 + groups > tables.groups) internal_fault("plane sums past the low table");
    for (uint64_t g = 0; g < groups; ++g) {
      const B256* t = tables.sums.data() + 256 * (g0 + g);
      const uint8_t* row = bytes + g * planes;
      for (size_t p = 0; p < planes; ++p) sums[p] += t[row[p]];
      if (shifted == nullptr) continue;
      // Rows 8g + 1 .. 8g + 8: the following row comes in at bit 7.
      const uint8_t* after = g + 1 < groups ? row + planes : next;
      for (size_t p = 0; p < planes; ++p) {
        const unsigned s = (row[p] >> 1) | (after != nullptr ? (after[p] & 1u) << 7 : 0u);
        shifted[p] += t[s];
      }
    }
    return;
  }
  for (uint64_t g = 0; g < groups; ++g)
    for (size_t p = 0; p < planes; ++p)
      for (unsigned b = bytes[g * planes + p]; b != 0; b &= b - 1) {
        const uint64_t j = 8 * (g0 + g) + static_cast<uint64_t>(__builtin_ctz(b));
        check_index(j, low.size());
        sums[p] += low[j];
        if (shifted != nullptr && j >= 1) shifted[p] += low[j - 1];
      }
  // Each row's next-row weight is counted with the row itself here; `next`
  // only serves the tables, whose shifted bytes take a group's following row.
}

void pack_bit_bytes(const uint8_t* bits, size_t n, uint8_t* out) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_slli_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + i)), 7);
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(v));
    out[i / 8] = static_cast<uint8_t>(m);
    out[i / 8 + 1] = static_cast<uint8_t>(m >> 8);
  }
  for (; i < n; i += 8) {
    unsigned b = 0;
    for (size_t k = 0; k < 8 && i + k < n; ++k) b |= static_cast<unsigned>(bits[i + k] & 1) << k;
    out[i / 8] = static_cast<uint8_t>(b);
  }
}

namespace {

// 8 x 8 bit transpose of a word whose byte i is row i: byte j bit i of the
// result is bit j of row i.
inline uint64_t transpose8(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x ^= t ^ (t << 28);
  return x;
}

}  // namespace

void transpose_8x64(const uint64_t words[8], uint8_t out[64]) {
  for (unsigned k = 0; k < 8; ++k) {
    uint64_t x = 0;
    for (unsigned i = 0; i < 8; ++i) x |= ((words[i] >> (8 * k)) & 0xff) << (8 * i);
    x = transpose8(x);
    std::memcpy(out + 8 * k, &x, 8);
  }
}

}  // namespace morvat::detail
