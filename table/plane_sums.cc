#include "table/internal/plane_sums.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "field/b256_dot.h"
#include "field/bit_transpose.h"
#include "field/inverse.h"
#include "field/mul_batch.h"
#include "platform/internal_fault.h"
#include "platform/secure_wipe.h"

namespace morvat::detail {

namespace {

void subset_tables(std::span<const B256> w, std::vector<B256>& out) {
  const uint64_t groups = w.size() / 8;
  out.resize(256 * groups);
  for (uint64_t g = 0; g < groups; ++g) {
    B256* tg = out.data() + 256 * g;
    tg[0] = B256::zero();
    for (unsigned i = 0; i < 8; ++i) {
      const unsigned half = 1u << i;
      for (unsigned s = 0; s < half; ++s) tg[half + s] = tg[s] + w[8 * g + i];
    }
  }
}

// low[j + 64 m] = inner[j] outer[m] for every j, m, found from a non-zero
// pivot and checked entry by entry; none when the table does not factor.
bool factor_low(std::span<const B256> low, std::vector<B256>& inner, std::vector<B256>& outer) {
  const size_t f = LowSubsetSums::kInnerRows, pieces = low.size() / f;
  size_t pivot = 0;
  while (pivot < low.size() && low[pivot].is_zero()) ++pivot;
  if (pivot == low.size()) return false;
  const size_t j0 = pivot % f, m0 = pivot / f;
  const std::optional<B256> inv = b256_inverse(low[pivot]);
  if (!inv) return false;
  inner.assign(low.begin() + static_cast<ptrdiff_t>(m0 * f), low.begin() + static_cast<ptrdiff_t>((m0 + 1) * f));
  outer.resize(pieces);
  for (size_t m = 0; m < pieces; ++m) outer[m] = low[j0 + m * f] * *inv;
  for (size_t m = 0; m < pieces; ++m)
    for (size_t j = 0; j < f; ++j)
      if (low[j + m * f] != inner[j] * outer[m]) return false;
  return true;
}

}  // namespace

LowSubsetSums LowSubsetSums::build(std::span<const B256> low) {
  LowSubsetSums t;
  if (low.size() < 8) return t;
  std::vector<B256> inner;
  if (low.size() >= kFactorFrom && factor_low(low, inner, t.outer)) {
    subset_tables(inner, t.sums);
    t.groups = low.size() / 8;
    return t;
  }
  t.outer.clear();
  if (low.size() > kMaxTabledWeights) return t;
  subset_tables(low, t.sums);
  t.groups = low.size() / 8;
  return t;
}

namespace {

// A group's table is 8 KiB; the tables of a long block outgrow the second
// level, so the next pair's are fetched while this pair is summed.
inline void prefetch_table(const B256* t) {
  for (unsigned i = 0; i < 256; i += 2) _mm_prefetch(reinterpret_cast<const char*>(t + i), _MM_HINT_T0);
}

}  // namespace

namespace {

// Four groups a pass: each accumulator is read and written once for four
// table rows.
constexpr uint64_t kGroupsAPass = 4;
constexpr size_t kMaxPlanes = 128;

// out[p] = the bits of rows 8g + 1 .. 8g + 8 of plane p: the group's byte
// shifted down, the following row's bit (bit 0 of follow[p]) in at bit 7.
void shifted_bytes(const uint8_t* row, const uint8_t* follow, size_t planes, uint8_t* out) {
  size_t p = 0;
  if (follow != nullptr) {
    const __m128i low7 = _mm_set1_epi8(0x7f), top = _mm_set1_epi8(static_cast<char>(0x80));
    for (; p + 16 <= planes; p += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + p));
      const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(follow + p));
      const __m128i v = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(x, 1), low7), _mm_and_si128(_mm_slli_epi16(f, 7), top));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p), v);
    }
  }
  for (; p < planes; ++p)
    out[p] = static_cast<uint8_t>((row[p] >> 1) | (follow != nullptr ? (follow[p] & 1u) << 7 : 0u));
}

}  // namespace

void add_plane_sums(std::span<const B256> low, const LowSubsetSums& tables, uint64_t g0, uint64_t groups,
                    std::span<const PlaneBlock> blocks, size_t planes) {
  if (!tables.tabled()) {
    for (const PlaneBlock& v : blocks) add_plane_sums(low, tables, g0, groups, v.bytes, v.next, planes, v.sums, v.shifted);
    return;
  }
  if (g0 + groups > tables.groups) internal_fault("plane sums past the low table");
  if (planes > kMaxPlanes) internal_fault("plane sums of more than 128 planes");
  const B256* all = tables.sums.data();
  alignas(16) uint8_t shifted[kGroupsAPass][kMaxPlanes];
  // Groups [g, end) of the tables in use at table groups t0 .. , added into
  // the views' sums (or into their piece sums when factored).
  auto run = [&](uint64_t g, uint64_t end, uint64_t t0, std::span<B256* const> out_sums,
                 std::span<B256* const> out_shifted) {
    for (; g < end; g += kGroupsAPass, t0 += kGroupsAPass) {
      const uint64_t count = std::min(kGroupsAPass, end - g);
      const B256* tabs[kGroupsAPass];
      for (uint64_t q = 0; q < count; ++q) tabs[q] = all + 256 * (t0 + q);
      if (!tables.factored())
        for (uint64_t k = t0 + count; k < std::min(tables.groups, t0 + count + kGroupsAPass); ++k)
          prefetch_table(all + 256 * k);
      for (size_t i = 0; i < blocks.size(); ++i) {
        const PlaneBlock& v = blocks[i];
        const uint8_t* rows[kGroupsAPass];
        for (uint64_t q = 0; q < count; ++q) rows[q] = v.bytes + (g + q) * planes;
        add_table_rows_b256(tabs, rows, count, planes, out_sums[i]);
        if (v.shifted == nullptr) continue;
        const uint8_t* after = g + count < groups ? v.bytes + (g + count) * planes : v.next;
        const uint8_t* shifted_rows[kGroupsAPass];
        for (uint64_t q = 0; q < count; ++q) {
          shifted_bytes(rows[q], q + 1 < count ? rows[q + 1] : after, planes, shifted[q]);
          shifted_rows[q] = shifted[q];
        }
        add_table_rows_b256(tabs, shifted_rows, count, planes, out_shifted[i]);
      }
    }
  };
  constexpr size_t kMaxViews = 4;
  if (blocks.size() > kMaxViews) internal_fault("plane sums of more than four blocks at once");
  B256* sums_of[kMaxViews];
  B256* shifted_of[kMaxViews];
  if (!tables.factored()) {
    for (size_t i = 0; i < blocks.size(); ++i) sums_of[i] = blocks[i].sums, shifted_of[i] = blocks[i].shifted;
    run(0, groups, g0, {sums_of, blocks.size()}, {shifted_of, blocks.size()});
    secure_wipe(shifted, sizeof shifted);
    return;
  }
  // Piece by piece: the piece's sums over the inner tables, then times its
  // outer weight. The next-row sum of a piece's last row reads the following
  // piece's first row with inner[63] outer[m] = low[64 (m + 1) - 1], as the
  // row's own next-row weight asks.
  constexpr uint64_t kPieceGroups = LowSubsetSums::kInnerRows / 8;
  std::vector<B256> piece(2 * kMaxViews * planes);
  for (uint64_t g = 0; g < groups;) {
    const uint64_t at = g0 + g, m = at / kPieceGroups, end = std::min(groups, g + kPieceGroups - at % kPieceGroups);
    std::fill(piece.begin(), piece.end(), B256::zero());
    for (size_t i = 0; i < blocks.size(); ++i) {
      sums_of[i] = piece.data() + 2 * i * planes;
      shifted_of[i] = blocks[i].shifted != nullptr ? piece.data() + (2 * i + 1) * planes : nullptr;
    }
    run(g, end, at % kPieceGroups, {sums_of, blocks.size()}, {shifted_of, blocks.size()});
    check_index(m, tables.outer.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      scale_b256_batch(sums_of[i], tables.outer[m], sums_of[i], planes);
      for (size_t p = 0; p < planes; ++p) blocks[i].sums[p] += sums_of[i][p];
      if (blocks[i].shifted == nullptr) continue;
      scale_b256_batch(shifted_of[i], tables.outer[m], shifted_of[i], planes);
      for (size_t p = 0; p < planes; ++p) blocks[i].shifted[p] += shifted_of[i][p];
    }
    g = end;
  }
  secure_wipe(shifted, sizeof shifted);
}

void add_plane_sums(std::span<const B256> low, const LowSubsetSums& tables, uint64_t g0, uint64_t groups,
                    const uint8_t* bytes, const uint8_t* next, size_t planes, B256* sums, B256* shifted) {
  if (tables.tabled()) {
    const PlaneBlock one{bytes, next, sums, shifted};
    add_plane_sums(low, tables, g0, groups, std::span<const PlaneBlock>(&one, 1), planes);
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

void transpose_8x64(const uint64_t words[8], uint8_t out[64]) {
  for (unsigned k = 0; k < 8; ++k) {
    uint64_t x = 0;
    for (unsigned i = 0; i < 8; ++i) x |= ((words[i] >> (8 * k)) & 0xff) << (8 * i);
    x = bit_transpose8x8(x);
    std::memcpy(out + 8 * k, &x, 8);
  }
}

}  // namespace morvat::detail
