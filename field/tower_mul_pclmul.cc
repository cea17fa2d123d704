// SSSE3 twins of the tower products and inverses: the same level code over
// byte operations by PSHUFB nibble tables. A product by alpha and a byte
// square are GF(2)-linear maps of each byte, two 16-entry lookups inside a
// register. The tower products stay in the B64 basis between their
// conversions (tower_mul.h); the B256 product's words (8 in, 4 out) go
// through the nibble tables of TOWER_TO_B64 and B64_TO_TOWER a pass each. The tables are loaded whole and indexed only inside registers, so no
// address depends on an operand. Single conversions (in the inverses) keep
// the masked rows of the reference.

#include <tmmintrin.h>

#include <array>

#include "field/byte_transpose.h"
#include "field/inverse.h"
#include "field/tower_mul.h"

namespace morvat::detail {
namespace {

struct ByteMapTables {
  alignas(16) std::array<uint8_t, 16> lo, hi;  // images of n and of n << 4
};

template <class Map>
constexpr ByteMapTables byte_map_tables(Map f) {
  ByteMapTables t{};
  for (unsigned n = 0; n < 16; ++n) {
    t.lo[n] = f(static_cast<uint8_t>(n));
    t.hi[n] = f(static_cast<uint8_t>(n << 4));
  }
  return t;
}

constexpr ByteMapTables kAlpha = byte_map_tables([](uint8_t x) { return (B8{x} * B8{0x20}).v; });
constexpr ByteMapTables kSquare = byte_map_tables([](uint8_t x) { return (B8{x} * B8{x}).v; });

inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

inline uint64_t map_bytes(const ByteMapTables& t, uint64_t z) {
  const __m128i x = _mm_cvtsi64_si128(static_cast<long long>(z));
  const __m128i low = _mm_set1_epi8(0x0f);
  const __m128i r = _mm_xor_si128(_mm_shuffle_epi8(load(t.lo.data()), _mm_and_si128(x, low)),
                                  _mm_shuffle_epi8(load(t.hi.data()), _mm_and_si128(_mm_srli_epi16(x, 4), low)));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
}

// Up to 16 words through a 64 x 64 matrix's nibble tables, in place.
void convert64_pshufb(const NibbleTables<8>& t, uint64_t* w, size_t n) {
  alignas(16) uint64_t buf[16] = {};
  for (size_t i = 0; i < n; ++i) buf[i] = w[i];
  __m128i r[8];
  for (unsigned i = 0; i < 8; ++i) r[i] = load(buf + 2 * i);
  words_to_bytes(r);
  const __m128i low = _mm_set1_epi8(0x0f);
  __m128i nib[8][2];
  for (unsigned k = 0; k < 8; ++k) {
    nib[k][0] = _mm_and_si128(r[k], low);
    nib[k][1] = _mm_and_si128(_mm_srli_epi16(r[k], 4), low);
  }
  for (unsigned j = 0; j < 8; ++j) {
    __m128i a = _mm_setzero_si128(), b = a;
    for (unsigned k = 0; k < 8; ++k) {
      a = _mm_xor_si128(a, _mm_shuffle_epi8(load(t.t[k][j][0]), nib[k][0]));
      b = _mm_xor_si128(b, _mm_shuffle_epi8(load(t.t[k][j][1]), nib[k][1]));
    }
    r[j] = _mm_xor_si128(a, b);
  }
  bytes_to_words(r);
  for (unsigned i = 0; i < 8; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(buf + 2 * i), r[i]);
  for (size_t i = 0; i < n; ++i) w[i] = buf[i];
}

struct PshufbOps {
  static uint64_t alpha(uint64_t z) { return map_bytes(kAlpha, z); }
  static uint64_t square_bytes(uint64_t z) { return map_bytes(kSquare, z); }
  static uint64_t mul8(uint64_t a, uint64_t b) { return tower::SseOps::mul8(a, b); }
  static uint64_t to_b64(uint64_t v) { return tower::SseOps::to_b64(v); }
  static uint64_t from_b64(uint64_t v) { return tower::SseOps::from_b64(v); }
  static void to_b64_n(uint64_t* w, size_t n) { convert64_pshufb(kTowerToB64Nibbles, w, n); }
  static void from_b64_n(uint64_t* w, size_t n) { convert64_pshufb(kB64ToTowerNibbles, w, n); }
};

// One word at a time for B128 (six words fill too little of a 16-word pass to
// beat the masked rows), a pass each way for B256.
struct SingleOps : PshufbOps {
  static void to_b64_n(uint64_t* w, size_t n) {
    for (size_t i = 0; i < n; ++i) w[i] = to_b64(w[i]);
  }
  static void from_b64_n(uint64_t* w, size_t n) {
    for (size_t i = 0; i < n; ++i) w[i] = from_b64(w[i]);
  }
};

B128 mul128_pshufb(B128 a, B128 b) { return tower::b128_mul_b64form<SingleOps>(a, b); }
B256Out mul256_pshufb(const B256& a, const B256& b) {
  return B256Out::of(tower::b256_mul_b64form<PshufbOps>(a, b));
}
uint64_t inverse8_pshufb(uint64_t a) { return tower::inv8<PshufbOps>(a); }
uint64_t inverse16_pshufb(uint64_t a) { return tower::inv16<PshufbOps>(a); }
uint64_t inverse32_pshufb(uint64_t a) { return tower::inv32<PshufbOps>(a); }
uint64_t inverse64_pshufb(uint64_t a) { return tower::inv64<PshufbOps>(a); }
uint64_t mul32_pshufb(uint64_t a, uint64_t b) { return tower::mul32<PshufbOps>(a, b); }
B128 inverse128_pshufb(B128 a) { return tower::inv128<PshufbOps>(a); }
B256Out inverse256_pshufb(const B256& a) { return B256Out::of(tower::inv256<PshufbOps>(a)); }

}  // namespace

const TowerMulKernels kTowerMulPclmul = {&mul128_pshufb, &mul256_pshufb};
const InverseKernels kInversePclmul = {&inverse8_pshufb,  &inverse16_pshufb,  &inverse32_pshufb, &inverse64_pshufb,
                                       &mul32_pshufb,     &inverse128_pshufb, &inverse256_pshufb};

}  // namespace morvat::detail
