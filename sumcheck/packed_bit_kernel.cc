#include "sumcheck/packed_bit_kernel.h"

#include <algorithm>
#include <array>
#include <immintrin.h>
#include <cstring>
#include <vector>

#include "field/bit_transpose.h"
#include "field/dispatch.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/secure_wipe.h"
#include "platform/wiping_vector.h"
#include "platform/worker_pool.h"
#include "sumcheck/column_source.h"
#include "sumcheck/packed_bits.h"

namespace morvat {

namespace {

constexpr uint64_t kChunkRows = 1024;
// Up to 512 eq entries the subset-sum tables (one 256-entry table per eight
// entries: 1 KiB of table per entry) stay in the second-level cache.
constexpr size_t kMaxTabledEntries = 512;

struct Plan {
  uint64_t coordinate_mask = 0;
  std::array<uint8_t, 64> position{};
};

Plan plan_members(const PackedBitJob& job, std::span<const uint8_t> bits, std::span<const std::span<B256>> outs) {
  if (bits.size() > 64) [[unlikely]]
    check_index(64, 64);
  if (bits.size() != outs.size()) [[unlikely]]
    internal_fault("packed-bit group: one output per member");
  if (job.width_code > 3) [[unlikely]]
    internal_fault("internal error: entered unreachable code: sc08: width=" + std::to_string(job.width_code));
  if (job.mask >= job.column.len) [[unlikely]]
    check_index(job.mask, job.column.len);
  Plan plan;
  plan.position.fill(255);
  const unsigned width = 8u << job.width_code;
  for (size_t m = 0; m < bits.size(); ++m) {
    check_index(bits[m], width);
    if ((plan.coordinate_mask >> bits[m]) & 1) [[unlikely]]
      internal_fault("packed-bit group reads one coordinate twice");
    plan.coordinate_mask |= uint64_t{1} << bits[m];
    plan.position[bits[m]] = static_cast<uint8_t>(m);
  }
  for (const auto& o : outs)
    if (o.size() != outs[0].size()) [[unlikely]]
      internal_fault("packed-bit group: member outputs of different lengths");
  return plan;
}

template <unsigned Code>
void direct_rows(const PackedBitJob& job, const Plan& plan, std::span<const B256> ext,
                 std::span<const std::span<B256>> outs, uint64_t begin, uint64_t end) {
  const uint64_t width = ext.size();
  const size_t members = outs.size();
  B256 acc[64];
  for (uint64_t j = begin; j < end; ++j) {
    for (size_t m = 0; m < members; ++m) acc[m] = B256::zero();
    const uint64_t base = job.next + j * width;
    for (uint64_t e = 0; e < width; ++e) {
      uint64_t c = coordinate_word<Code>(packed_cell(job.column, (base + e) & job.mask)) & plan.coordinate_mask;
      while (c != 0) {
        acc[plan.position[__builtin_ctzll(c)]] += ext[e];
        c &= c - 1;
      }
    }
    for (size_t m = 0; m < members; ++m) outs[m][j] = acc[m];
  }
  secure_wipe(acc, members * sizeof(B256));
}

// The 64 coordinate bytes of eight coordinate words (byte j, bit i = bit j
// of word i): an 8 x 8 byte transpose by unpacks, then an 8 x 8 bit transpose
// of every resulting word, two words a register.
inline void coordinate_bytes(const uint64_t c[8], uint8_t out[64]) {
  auto row = [&](int i) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + i)); };
  const __m128i s01 = _mm_unpacklo_epi8(row(0), row(1)), s23 = _mm_unpacklo_epi8(row(2), row(3));
  const __m128i s45 = _mm_unpacklo_epi8(row(4), row(5)), s67 = _mm_unpacklo_epi8(row(6), row(7));
  const __m128i q0 = _mm_unpacklo_epi16(s01, s23), q1 = _mm_unpackhi_epi16(s01, s23);
  const __m128i q2 = _mm_unpacklo_epi16(s45, s67), q3 = _mm_unpackhi_epi16(s45, s67);
  __m128i z[4] = {_mm_unpacklo_epi32(q0, q2), _mm_unpackhi_epi32(q0, q2), _mm_unpacklo_epi32(q1, q3),
                  _mm_unpackhi_epi32(q1, q3)};
  const __m128i m1 = _mm_set1_epi64x(0x00AA00AA00AA00AALL), m2 = _mm_set1_epi64x(0x0000CCCC0000CCCCLL);
  const __m128i m3 = _mm_set1_epi64x(0x00000000F0F0F0F0LL);
  for (__m128i& x : z) {
    __m128i t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 7)), m1);
    x = _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 7)));
    t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 14)), m2);
    x = _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 14)));
    t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 28)), m3);
    x = _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 28)));
  }
  for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), z[k]);
}

// Cells base .. base + 7 (through the mask) of a column of 2^Code-byte cells.
template <unsigned Code>
inline void read_cells(const PackedBitJob& job, uint64_t base, uint64_t c[8]) {
  constexpr unsigned kBytes = 1u << Code;
  const uint8_t* p = static_cast<const uint8_t*>(job.column.data);
  if (((base + 7) & job.mask) == (base & job.mask) + 7) {
    const uint8_t* q = p + (base & job.mask) * kBytes;
    for (unsigned i = 0; i < 8; ++i) {
      c[i] = 0;
      std::memcpy(&c[i], q + i * kBytes, kBytes);
    }
    return;
  }
  for (unsigned i = 0; i < 8; ++i) {
    c[i] = 0;
    std::memcpy(&c[i], p + ((base + i) & job.mask) * kBytes, kBytes);
  }
}

// Subset sums of every eight consecutive eq entries: table[256 g + s] is the
// sum of ext[8 g + i] over the set bits i of s.
}  // namespace

std::vector<B256> packed_bit_tables(std::span<const B256> ext) {
  std::vector<B256> t(ext.size() * 32);
  for (size_t g = 0; g < ext.size() / 8; ++g) {
    B256* tg = t.data() + 256 * g;
    tg[0] = B256::zero();
    for (unsigned i = 0; i < 8; ++i) {
      const unsigned half = 1u << i;
      for (unsigned s = 0; s < half; ++s) tg[half + s] = tg[s] + ext[8 * g + i];
    }
  }
  return t;
}

namespace {

// Eight cells at a time: their coordinate words, turned into one byte per
// coordinate (bit i = that coordinate of cell i), pick each member's subset
// sum of the eight eq entries. A row's bytes are formed for every group
// first, then each member sums its entries in registers.
template <unsigned Code>
void tabled_rows(const PackedBitJob& job, std::span<const uint8_t> bits, const std::vector<B256>& tables,
                 uint64_t width, std::span<const std::span<B256>> outs, uint64_t begin, uint64_t end) {
  constexpr unsigned kBytes = 1u << Code;
  const size_t members = outs.size();
  const uint64_t groups = width / 8;
  // Coordinate bytes of witness cells: on the stack while a batch of rows
  // needs at most 4 KiB (a round's per-step reads of four rows over up to 128
  // entries: no heap block a call), else in a wiped buffer. Only bytes
  // written below are read.
  constexpr uint64_t kStackBytes = 4096;
  const uint64_t batch = std::min<uint64_t>(detail::kMemberSumRows, end > begin ? end - begin : 0);
  const uint64_t used = batch * groups * 64;
  alignas(64) uint8_t stack_bytes[kStackBytes];
  WipingVector<uint8_t> heap_bytes;
  const bool on_stack = used <= kStackBytes;
  if (!on_stack) heap_bytes.resize(used);
  const std::span<uint8_t> bytes =
      on_stack ? std::span<uint8_t>(stack_bytes, kStackBytes) : std::span<uint8_t>(heap_bytes);
  const auto sums = kernel_level() >= KernelLevel::Avx2 ? detail::sum_member_tables_avx2 : detail::sum_member_tables;
  for (uint64_t j0 = begin; j0 < end; j0 += detail::kMemberSumRows) {
    const uint64_t rows = std::min(detail::kMemberSumRows, end - j0);
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t g = 0; g < groups; ++g) {
        uint64_t c[8];
        read_cells<Code>(job, job.next + (j0 + r) * width + 8 * g, c);
        for (unsigned i = 0; i < 8; ++i) c[i] = coordinate_word<Code>(c[i]);
        uint8_t* cb = bytes.data() + (r * groups + g) * 64;
        if (members <= 4) {
          // A few members: only their own coordinates.
          for (size_t m = 0; m < members; ++m) {
            unsigned sub = 0;
            for (unsigned i = 0; i < 8; ++i) sub |= static_cast<unsigned>((c[i] >> bits[m]) & 1) << i;
            cb[bits[m]] = static_cast<uint8_t>(sub);
          }
        } else if constexpr (Code == 3) {
          coordinate_bytes(c, cb);
        } else {
          for (unsigned b = 0; b < kBytes; ++b) {
            uint64_t x = 0;
            for (unsigned i = 0; i < 8; ++i) x |= ((c[i] >> (8 * b)) & 0xff) << (8 * i);
            x = detail::bit_transpose8x8(x);
            std::memcpy(cb + 8 * b, &x, 8);
          }
        }
      }
    sums(tables.data(), bytes.data(), groups, rows, bits, outs, j0);
  }
  // The bytes are the witness cells' coordinates; the heap case wipes itself.
  if (on_stack) secure_wipe(stack_bytes, used);
}

template <class Rows>
void run_rows(uint64_t rows, bool parallel, Rows&& body) {
  if (parallel && rows > kChunkRows) {
    par::for_each_chunk(rows, kChunkRows, body);
    return;
  }
  body(uint64_t{0}, rows);
}

template <unsigned Code>
void materialise_code(const PackedBitJob& job, std::span<const uint8_t> bits, std::span<const B256> ext,
                      std::span<const std::span<B256>> outs, bool parallel, const Plan& plan) {
  const uint64_t rows = outs.empty() ? 0 : outs[0].size();
  if (rows == 0) return;
  const uint64_t width = ext.size();
  if (width >= 8 && width % 8 == 0 && width <= kMaxTabledEntries) {
    const std::vector<B256> tables = packed_bit_tables(ext);
    run_rows(rows, parallel, [&](uint64_t b, uint64_t e) { tabled_rows<Code>(job, bits, tables, width, outs, b, e); });
    return;
  }
  run_rows(rows, parallel, [&](uint64_t b, uint64_t e) { direct_rows<Code>(job, plan, ext, outs, b, e); });
}

}  // namespace

void materialise_packed_bits(const PackedBitJob& job, std::span<const uint8_t> bits, std::span<const B256> ext,
                             std::span<const std::span<B256>> outs, bool parallel) {
  const Plan plan = plan_members(job, bits, outs);
  switch (job.width_code) {
    case 0:
      return materialise_code<0>(job, bits, ext, outs, parallel, plan);
    case 1:
      return materialise_code<1>(job, bits, ext, outs, parallel, plan);
    case 2:
      return materialise_code<2>(job, bits, ext, outs, parallel, plan);
    default:
      return materialise_code<3>(job, bits, ext, outs, parallel, plan);
  }
}

void materialise_packed_bits_with_tables(const PackedBitJob& job, std::span<const uint8_t> bits,
                                         const std::vector<B256>& tables, uint64_t width,
                                         std::span<const std::span<B256>> outs) {
  (void)plan_members(job, bits, outs);
  if (width < 8 || width % 8 != 0 || tables.size() != width * 32) [[unlikely]]
    internal_fault("packed-bit tables do not fit the eq table");
  const uint64_t rows = outs.empty() ? 0 : outs[0].size();
  switch (job.width_code) {
    case 0:
      return tabled_rows<0>(job, bits, tables, width, outs, 0, rows);
    case 1:
      return tabled_rows<1>(job, bits, tables, width, outs, 0, rows);
    case 2:
      return tabled_rows<2>(job, bits, tables, width, outs, 0, rows);
    default:
      return tabled_rows<3>(job, bits, tables, width, outs, 0, rows);
  }
}

namespace detail {
void sum_member_tables(const B256* tables, const uint8_t* bytes, uint64_t groups, uint64_t rows,
                       std::span<const uint8_t> bits, std::span<const std::span<B256>> outs, uint64_t row) {
  // Summed in the outputs: no stack copy of the witness-weighted sums.
  const size_t members = outs.size();
  if (groups == 0)
    for (uint64_t r = 0; r < rows; ++r)
      for (size_t m = 0; m < members; ++m) outs[m][row + r] = B256::zero();
  for (uint64_t g = 0; g < groups; ++g) {
    const B256* t = tables + 256 * g;
    for (uint64_t r = 0; r < rows; ++r) {
      const uint8_t* b = bytes + (r * groups + g) * 64;
      for (size_t m = 0; m < members; ++m) {
        B256& o = outs[m][row + r];
        o = g == 0 ? t[b[bits[m]]] : o + t[b[bits[m]]];
      }
    }
  }
}

void materialise_packed_bits_direct(const PackedBitJob& job, std::span<const uint8_t> bits,
                                    std::span<const B256> ext, std::span<const std::span<B256>> outs) {
  const Plan plan = plan_members(job, bits, outs);
  const uint64_t rows = outs.empty() ? 0 : outs[0].size();
  switch (job.width_code) {
    case 0:
      return direct_rows<0>(job, plan, ext, outs, 0, rows);
    case 1:
      return direct_rows<1>(job, plan, ext, outs, 0, rows);
    case 2:
      return direct_rows<2>(job, plan, ext, outs, 0, rows);
    default:
      return direct_rows<3>(job, plan, ext, outs, 0, rows);
  }
}
}  // namespace detail

}  // namespace morvat
