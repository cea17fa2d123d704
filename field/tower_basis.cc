/*
 * Converts field elements between the polynomial and the tower basis by multiplying with fixed 128
 * x 128 bit matrices over GF(2). The matrices, their inverses and the narrower per-width tables
 * are computed at compile time, and static assertions stop the build if the generators or the
 * subfield images do not fit. At run time single values, batches and B256 elements all reach one
 * kernel call, a B256 counting as two independent B128 halves. The collectors and basis builders
 * further down select or assemble elements and then convert them through the same calls.
 */
#include "field/tower_basis.h"

#include <cstring>

#include "field/dispatch.h"
#include "field/tower_mul.h"
#include "platform/internal_fault.h"
#include "platform/result.h"

namespace morvat {

// Row i is the polynomial form of tower basis element i, so a conversion XORs the rows picked by
// the input's set bits. The alignment is needed: the SSE kernel reads rows with aligned loads.
alignas(64) constexpr std::array<B128, 128> TOWER_TO_POLY = detail::build_tower_to_poly();
// As this is the inverse of the matrix above, converting there and back returns the input exactly.
alignas(64) constexpr std::array<B128, 128> POLY_TO_TOWER = detail::invert_gf2_matrix(TOWER_TO_POLY);

namespace {

constexpr auto kB8Rows = detail::build_bw_to_tower<8>(POLY_TO_TOWER, detail::kEmbedX8);
constexpr auto kB16Rows = detail::build_bw_to_tower<16>(POLY_TO_TOWER, detail::kEmbedX16);
constexpr auto kB32Rows = detail::build_bw_to_tower<32>(POLY_TO_TOWER, detail::kEmbedX32);
constexpr auto kB64Rows = detail::build_bw_to_tower<64>(POLY_TO_TOWER, detail::kEmbedX64);

// The image of each embedding must be exactly the first W tower coordinates.
template <size_t W>
constexpr bool rows_fit(const std::array<B128, W>& rows) {
  for (const B128& r : rows) {
    // For W = 8, bits 8..63 must be clear. W = 64 fills the low word, so only the high word is
    // tested, and W % 64 keeps the shift count in range in that instantiation too.
    if (W < 64 && (r.lo >> (W % 64)) != 0) return false;
    if (r.hi != 0) return false;
  }
  return true;
}
static_assert(rows_fit(kB8Rows) && rows_fit(kB16Rows) && rows_fit(kB32Rows) && rows_fit(kB64Rows));

// The generators must satisfy their defining equations, or every table is wrong.
constexpr bool generators_hold() {
  const auto& t = TOWER_TO_POLY;
  const B128 alpha = t[5];
  // c is the right-hand side of x^2 + x = c for the next generator; it starts at alpha and is
  // multiplied by each generator in turn. The last product is alpha times all four, at tower index
  // 5 + 8 + 16 + 32 + 64 = 125, hence the comparison with t[125].
  B128 c = alpha;
  const std::array<B128, 4> x = {detail::kTowerX3, detail::kTowerX4, detail::kTowerX5, detail::kTowerX6};
  for (const B128& xk : x) {
    if (detail::b128_mul_portable(xk, xk) + xk != c) return false;
    c = detail::b128_mul_portable(c, xk);
  }
  return c == kB256K && t[125] == kB256K;
}
static_assert(generators_hold());

}  // namespace

// Narrowing the rows into the tower drops only zero bits, as rows_fit has established. The inverse
// is taken within the 8 coordinates, so TOWER_TO_B8 applies only to tower values that lie in the
// B8 subfield; the wider pairs work alike.
constexpr std::array<uint8_t, 8> B8_TO_TOWER = detail::narrow_rows<uint8_t>(kB8Rows);
constexpr std::array<uint8_t, 8> TOWER_TO_B8 = detail::narrow_rows<uint8_t>(detail::invert_gf2_matrix(kB8Rows));
alignas(32) constexpr std::array<uint16_t, 16> B16_TO_TOWER = detail::narrow_rows<uint16_t>(kB16Rows);
alignas(32) constexpr std::array<uint16_t, 16> TOWER_TO_B16 =
    detail::narrow_rows<uint16_t>(detail::invert_gf2_matrix(kB16Rows));
alignas(64) constexpr std::array<uint32_t, 32> B32_TO_TOWER = detail::narrow_rows<uint32_t>(kB32Rows);
alignas(64) constexpr std::array<uint32_t, 32> TOWER_TO_B32 =
    detail::narrow_rows<uint32_t>(detail::invert_gf2_matrix(kB32Rows));
alignas(64) constexpr std::array<uint64_t, 64> B64_TO_TOWER = detail::narrow_rows<uint64_t>(kB64Rows);
alignas(64) constexpr std::array<uint64_t, 64> TOWER_TO_B64 =
    detail::narrow_rows<uint64_t>(detail::invert_gf2_matrix(kB64Rows));

namespace detail {
// The same two matrices in another layout, for kernels that read them in blocks: 256 words of 64
// bits hold all 128 x 128 entries.
alignas(64) constexpr std::array<uint64_t, 256> kTowerToPolyAffine = build_affine_blocks(TOWER_TO_POLY);
alignas(64) constexpr std::array<uint64_t, 256> kPolyToTowerAffine = build_affine_blocks(POLY_TO_TOWER);

namespace {
// With the table as a template argument this becomes a plain function of row and byte, the form
// build_nibble_tables is given. Byte 11 of a row is its hi word shifted right by 24.
template <const std::array<B128, 128>& Rows>
constexpr uint8_t row_byte128(size_t i, size_t j) {
  return static_cast<uint8_t>((j < 8 ? Rows[i].lo >> (8 * j) : Rows[i].hi >> (8 * (j - 8))) & 0xff);
}
template <const std::array<uint64_t, 64>& Rows>
constexpr uint8_t row_byte64(size_t i, size_t j) {
  return static_cast<uint8_t>((Rows[i] >> (8 * j)) & 0xff);
}
}  // namespace

constexpr NibbleTables<16> kTowerToPolyNibbles = build_nibble_tables<16>(row_byte128<TOWER_TO_POLY>);
constexpr NibbleTables<16> kPolyToTowerNibbles = build_nibble_tables<16>(row_byte128<POLY_TO_TOWER>);
constexpr NibbleTables<8> kTowerToB64Nibbles = build_nibble_tables<8>(row_byte64<TOWER_TO_B64>);
constexpr NibbleTables<8> kB64ToTowerNibbles = build_nibble_tables<8>(row_byte64<B64_TO_TOWER>);
constexpr SpreadRows64 kTowerToB64Spread = spread_rows(TOWER_TO_B64);
constexpr SpreadRows64 kB64ToTowerSpread = spread_rows(B64_TO_TOWER);
}  // namespace detail

// These pin the image of bit 1 in both directions: 0x1b is x^8 reduced modulo x^8 + x^4 + x^3 + x
// + 1.
static_assert(B8_TO_TOWER[1] == 0x1b && TOWER_TO_B8[1] == 0xe4);
static_assert(B64_TO_TOWER[1] == 0x0564ec7ea53efdebull && TOWER_TO_B64[1] == 0x0da5664f2db6075dull);
// c_6 = T_61 in the B64 basis, for the tower products that stay in that basis.
static_assert(detail::tower::b64form::kC6.v == TOWER_TO_B64[61]);

namespace detail {

// Two bits a step per 64-bit word: lane 0 tests bit 2m, lane 1 bit 2m + 1, and
// each lane's compare result, spread over 128 bits, masks its row.
void apply128_sse(const TowerMatrix& m, const B128* in, B128* out, size_t n) {
  const __m128i* r = reinterpret_cast<const __m128i*>(m.rows);
  for (size_t j = 0; j < n; ++j) {
    // Both words are copied before out[j] is written, so this kernel also works with in and out
    // being the same array.
    const uint64_t words[2] = {in[j].lo, in[j].hi};
    __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
    __m128i acc2 = _mm_setzero_si128(), acc3 = _mm_setzero_si128();
    for (unsigned w = 0; w < 2; ++w) {
      const __m128i vv = _mm_set1_epi64x(static_cast<long long>(words[w]));
      // A step covers bits m..m + 3. At m = 4 the lanes hold 16 and 32, then 64 and 128, which
      // select rows 4..7, or rows 68..71 for the high word.
      __m128i bits = _mm_set_epi64x(2, 1);
      const __m128i* rw = r + 64 * w;
#pragma GCC unroll 16
      for (unsigned m = 0; m < 64; m += 4) {
        // Comparing with the tested bit itself gives all ones when it is set and zero otherwise,
        // so the rows are loaded in the same order whatever the input.
        const __m128i mask_a = _mm_cmpeq_epi64(_mm_and_si128(vv, bits), bits);
        const __m128i bits_b = _mm_slli_epi64(bits, 2);
        const __m128i mask_b = _mm_cmpeq_epi64(_mm_and_si128(vv, bits_b), bits_b);
        bits = _mm_slli_epi64(bits, 4);
        // 0x44 copies lane 0 into both halves and 0xee copies lane 1, which widens a 64-bit
        // compare result to a mask for a whole row. The four accumulators form separate XOR
        // chains, joined only at the store.
        acc0 = _mm_xor_si128(acc0, _mm_and_si128(_mm_load_si128(rw + m), _mm_shuffle_epi32(mask_a, 0x44)));
        acc1 = _mm_xor_si128(acc1, _mm_and_si128(_mm_load_si128(rw + m + 1), _mm_shuffle_epi32(mask_a, 0xee)));
        acc2 = _mm_xor_si128(acc2, _mm_and_si128(_mm_load_si128(rw + m + 2), _mm_shuffle_epi32(mask_b, 0x44)));
        acc3 = _mm_xor_si128(acc3, _mm_and_si128(_mm_load_si128(rw + m + 3), _mm_shuffle_epi32(mask_b, 0xee)));
      }
    }
    out[j] = store128(_mm_xor_si128(_mm_xor_si128(acc0, acc1), _mm_xor_si128(acc2, acc3)));
  }
}

const TowerKernels kTowerKernelsSse = {&apply128_sse};

}  // namespace detail

namespace {

constexpr detail::TowerMatrix kToPoly = {TOWER_TO_POLY.data(), detail::kTowerToPolyAffine.data(),
                                         &detail::kTowerToPolyNibbles};
constexpr detail::TowerMatrix kToTower = {POLY_TO_TOWER.data(), detail::kPolyToTowerAffine.data(),
                                          &detail::kPolyToTowerNibbles};

// The kernel is looked up once per call, so a batch call does it once for the whole run and a loop
// of single conversions once per value.
inline void apply(const detail::TowerMatrix& m, const B128* in, B128* out, size_t n) {
  kernels().tower->apply128(m, in, out, n);
}

// A B256 run is a run of 2n B128 halves, c0 then c1 of each element.
// reinterpret_cast, not &p->c0: an empty run may come with a null pointer.
inline const B128* halves(const B256* p) { return reinterpret_cast<const B128*>(p); }
inline B128* halves(B256* p) { return reinterpret_cast<B128*>(p); }

}  // namespace

B128 tower_to_poly(B128 v) {
  B128 r;
  apply(kToPoly, &v, &r, 1);
  return r;
}

B128 poly_to_tower(B128 v) {
  B128 r;
  apply(kToTower, &v, &r, 1);
  return r;
}

B256 tower_to_poly(const B256& v) {
  B256 r;
  apply(kToPoly, halves(&v), halves(&r), 2);
  return r;
}

B256 poly_to_tower(const B256& v) {
  B256 r;
  apply(kToTower, halves(&v), halves(&r), 2);
  return r;
}

void tower_to_poly_batch(const B128* in, B128* out, size_t n) { apply(kToPoly, in, out, n); }
void poly_to_tower_batch(const B128* in, B128* out, size_t n) { apply(kToTower, in, out, n); }
// n counts B256 elements while the kernel counts B128 halves, hence 2 * n.
void tower_to_poly_batch(const B256* in, B256* out, size_t n) { apply(kToPoly, halves(in), halves(out), 2 * n); }
void poly_to_tower_batch(const B256* in, B256* out, size_t n) { apply(kToTower, halves(in), halves(out), 2 * n); }

// sizeof(out) is 1024 bytes, so exactly the first 64 of the 128 rows are copied; these span the
// image of B64.
std::array<B128, 64> tower_basis_b64_table() {
  std::array<B128, 64> out;
  std::memcpy(out.data(), TOWER_TO_POLY.data(), sizeof(out));
  return out;
}

std::array<B128, 128> to_tower_basis_array128(const std::array<B128, 128>& values) {
  std::array<B128, 128> out;
  poly_to_tower_batch(values.data(), out.data(), values.size());
  return out;
}

// Entry k of the result is the converted values[a * b + start + k]. With a = 4, b = 8, start = 2
// and end = 5 it converts values[34] to values[36].
std::vector<B256> to_poly_basis_range(std::span<const B256> values, uint64_t a, uint64_t b, uint64_t start,
                                      uint64_t end) {
  // This comes first so that end - 1 cannot wrap, and an empty range returns without a fault even
  // when a * b would overflow.
  if (start >= end) return {};
  uint64_t offset = 0, first = 0, last = 0;
  // A wrapped index could look valid to the bounds test below, so each step of the index
  // arithmetic is checked.
  const bool overflow = __builtin_mul_overflow(a, b, &offset) || __builtin_add_overflow(start, offset, &first) ||
                        __builtin_add_overflow(end - 1, offset, &last);
  if (overflow) internal_fault("index out of range: the source index overflows");
  // Fault at the first index that falls outside, as an element-wise read would.
  if (last >= values.size()) check_index(first > values.size() ? first : values.size(), values.size());
  std::vector<B256> out(end - start);
  tower_to_poly_batch(values.data() + first, out.data(), out.size());
  return out;
}

std::vector<std::pair<B256, B256>> to_poly_basis_b128_collect(std::span<const B128> values) {
  std::vector<std::pair<B256, B256>> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // Adding one is an XOR, so it flips only the lowest polynomial bit; a zero input gives one.
    // Both members of the pair receive this same value.
    const B256 y = B256::from_b128(tower_to_poly(values[i]) + B128::one());
    out[i] = {y, y};
  }
  return out;
}

std::vector<B256> to_tower_basis_collect(std::span<const B256> values) {
  std::vector<B256> out(values.size());
  poly_to_tower_batch(values.data(), out.data(), out.size());
  return out;
}

// Element d has the single byte d * s set to 1 in tower form: s = 4 and count = 4 use bytes 0, 4,
// 8 and 12. A position of 32 or more is an index fault, whereas a failed deserialization comes
// back as an error.
Result<std::vector<B256>> subfield_basis_elements(size_t s, size_t count) {
  std::vector<B256> out;
  out.reserve(4);
  for (size_t d = 0; d < count; ++d) {
    const size_t p = d * s;
    check_index(p, 32);
    std::array<uint8_t, 32> bytes{};
    bytes[p] = 0x01;
    const std::optional<B256> v = B256::from_bytes(bytes);
    if (!v) return ProverError::invariant("lf01");
    out.push_back(tower_to_poly(*v));
  }
  return out;
}

// Index e splits into e % 8, which picks the byte pattern, and e >> 3, which picks the bytes that
// carry it: those whose position shares no set bit with it. For e = 10 the pattern is entry 2 and
// the even bytes are filled; e = 0 fills all 32 bytes and e = 255 only byte 0. An empty range
// gives an empty vector.
Result<std::vector<B256>> dual_basis_elements(size_t start, size_t end) {
  std::vector<B256> out;
  out.reserve(4);
  for (size_t e = start; e < end; ++e) {
    check_index(e, 256);
    std::array<uint8_t, 32> bytes{};
    for (size_t k = 0; k < 32; ++k)
      if ((k & (e >> 3)) == 0) bytes[k] = kDualBasisBytes[e % 8];
    const std::optional<B256> v = B256::from_bytes(bytes);
    if (!v) return ProverError::invariant("dual basis element does not deserialize");
    out.push_back(tower_to_poly(*v));
  }
  return out;
}

}  // namespace morvat
