#pragma once

// The field embeddings of the column fields B8, B16, B32 and B64 into B128,
// fixed once for the whole system: e_w sends x to a fixed root y_w of B_w's
// reduction polynomial, so x^k goes to y_w^k and a cell to the XOR of the
// images of its set bits. A value lifted into B256 is its B128 image with a
// zero high half. Because the subfields of B128 are nested, a cell lifted
// directly and one lifted through a wider column field give the same element;
// the lifts between column fields below are e_v^-1 o e_w.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "field/binary_field.h"
#include "field/tower_basis.h"

namespace morvat {

namespace detail {

template <size_t N>
constexpr std::array<B128, N> powers_b128(B128 y) {
  std::array<B128, N> t{};
  B128 p = B128::one();
  for (size_t k = 0; k < N; ++k) {
    t[k] = p;
    p = b128_mul_portable(p, y);
  }
  return t;
}

template <class F, size_t N>
constexpr std::array<F, N> powers_of(F y) {
  std::array<F, N> t{};
  F p = F::one();
  for (size_t k = 0; k < N; ++k) {
    t[k] = p;
    p = p * y;
  }
  return t;
}

// XOR of table[k] over the set bits k of v, selected by masks: no branch and no
// index depends on the cell.
template <size_t N, class U>
constexpr B128 select_rows(const std::array<B128, N>& table, U v) {
  B128 acc{};
  for (size_t k = 0; k < N; ++k) {
    const uint64_t m = 0 - static_cast<uint64_t>((v >> k) & 1);
    acc.lo ^= table[k].lo & m;
    acc.hi ^= table[k].hi & m;
  }
  return acc;
}

template <class F, size_t N, class U>
constexpr F select_rows_small(const std::array<F, N>& table, U v) {
  using Word = decltype(F{}.v);
  Word acc = 0;
  for (size_t k = 0; k < N; ++k) acc ^= table[k].v & static_cast<Word>(Word{0} - static_cast<Word>((v >> k) & 1));
  return F{acc};
}

}  // namespace detail

// y_w, the image of x (low word, high word).
inline constexpr B128 kB8GeneratorImage = {0x6b8330483c2e9849ull, 0x0dcb364640a222feull};
inline constexpr B128 kB16GeneratorImage = {0x25ca5048a1fd361dull, 0x9bb7574ca400d93aull};
inline constexpr B128 kB32GeneratorImage = {0xd0b06963df7f2be0ull, 0x8671fa3eed36ddf9ull};
inline constexpr B128 kB64GeneratorImage = {0xf1d9098ae8d84ee8ull, 0xaa064c331474fde9ull};
// The tower basis's per-width tables are built from the same images.
static_assert(kB8GeneratorImage == detail::kEmbedX8 && kB16GeneratorImage == detail::kEmbedX16 &&
              kB32GeneratorImage == detail::kEmbedX32 && kB64GeneratorImage == detail::kEmbedX64);

// Entry k is y_w^k; entry 0 is 1.
inline constexpr std::array<B128, 8> B8_EMBEDDING = detail::powers_b128<8>(kB8GeneratorImage);
inline constexpr std::array<B128, 16> B16_EMBEDDING = detail::powers_b128<16>(kB16GeneratorImage);
inline constexpr std::array<B128, 32> B32_EMBEDDING = detail::powers_b128<32>(kB32GeneratorImage);
inline constexpr std::array<B128, 64> B64_EMBEDDING = detail::powers_b128<64>(kB64GeneratorImage);

// One cell by the per-bit rule.
constexpr B128 embed_b8_cell(uint8_t v) { return detail::select_rows(B8_EMBEDDING, v); }
constexpr B128 embed_b16_cell(uint16_t v) { return detail::select_rows(B16_EMBEDDING, v); }
constexpr B128 embed_b32_cell(uint32_t v) { return detail::select_rows(B32_EMBEDDING, v); }
constexpr B128 embed_b64_cell(uint64_t v) { return detail::select_rows(B64_EMBEDDING, v); }

// The B32 cell reader of the 128-bit-lane skip kernel; always present.
inline std::optional<B128> embed_b32_cell_into_b128(uint32_t v) { return embed_b32_cell(v); }

// Lifts between column fields, by the image of x in the target field.
inline constexpr B32 kLiftB8IntoB32 = {0xa2e260cau};
inline constexpr B32 kLiftB16IntoB32 = {0x678529beu};
inline constexpr B64 kLiftB8IntoB64 = {0xba4f3cd82801769cull};
inline constexpr B64 kLiftB16IntoB64 = {0xa33f27e8140794f9ull};
inline constexpr B64 kLiftB32IntoB64 = {0xfb3b2887e54229f5ull};

namespace detail {
inline constexpr std::array<B32, 8> kLiftB8B32Rows = powers_of<B32, 8>(kLiftB8IntoB32);
inline constexpr std::array<B32, 16> kLiftB16B32Rows = powers_of<B32, 16>(kLiftB16IntoB32);
inline constexpr std::array<B64, 8> kLiftB8B64Rows = powers_of<B64, 8>(kLiftB8IntoB64);
inline constexpr std::array<B64, 16> kLiftB16B64Rows = powers_of<B64, 16>(kLiftB16IntoB64);
inline constexpr std::array<B64, 32> kLiftB32B64Rows = powers_of<B64, 32>(kLiftB32IntoB64);
}  // namespace detail

constexpr B32 lift_b8_into_b32(uint8_t v) { return detail::select_rows_small(detail::kLiftB8B32Rows, v); }
constexpr B32 lift_b16_into_b32(uint16_t v) { return detail::select_rows_small(detail::kLiftB16B32Rows, v); }
constexpr B64 lift_b8_into_b64(uint8_t v) { return detail::select_rows_small(detail::kLiftB8B64Rows, v); }
constexpr B64 lift_b16_into_b64(uint16_t v) { return detail::select_rows_small(detail::kLiftB16B64Rows, v); }
// e_64(embed_b32_into_b64(v)) = e_32(v) for every v.
constexpr B64 embed_b32_into_b64(uint32_t v) { return detail::select_rows_small(detail::kLiftB32B64Rows, v); }

// Bulk embeddings: out[i] = e_w(in[i]) for i < min(in.size(), out.size()); the
// rest of the longer slice is untouched. 16 cells a pass by nibble-table byte
// shuffles, the last n mod 16 by the per-bit rule.
void embed_b8_into_b128(std::span<const B8> in, std::span<B128> out);
void embed_b16_into_b128(std::span<const B16> in, std::span<B128> out);
void embed_b32_into_b128(std::span<const B32> in, std::span<B128> out);
void embed_b64_into_b128(std::span<const B64> in, std::span<B128> out);

// The same into B256: out[i] = (e_w(in[i]), 0), the high half always written.
void embed_b8_into_b256(std::span<const B8> in, std::span<B256> out);
void embed_b16_into_b256(std::span<const B16> in, std::span<B256> out);
void embed_b32_into_b256(std::span<const B32> in, std::span<B256> out);
void embed_b64_into_b256(std::span<const B64> in, std::span<B256> out);
void embed_b128_into_b256(std::span<const B128> in, std::span<B256> out);

// The cells of one trace column as the embedding reads them: the ColumnType
// code (0 Bit, 1 B8, 2 B16, 3 B32, 4 B64, 5 B128), the cell bytes and the row
// count. The program layer hands its TraceColumns over in this form.
struct ColumnCells {
  uint8_t type_code = 0;
  const uint8_t* data = nullptr;
  uint64_t rows = 0;
};

// out[i] = the cell of row start + i lifted into B128: Bit cells as their byte
// (0 or 1), B8 .. B64 through e_w, B128 copied. Any other type code, and a
// row range that overflows or runs past the column, is an internal fault.
void embed_column_into_b128(const ColumnCells& column, uint64_t start, std::span<B128> out);

// A whole packed cell of width 8, 16, 32 or 64 bits in tower coordinates:
// POLY_TO_TOWER of its embedding, which lies in the first `bits` coordinates.
// For B8, bit k goes to x^(8k) mod x^8 + x^4 + x^3 + x + 1.
uint64_t packed_cell_to_tower(unsigned bits, uint64_t cell);

namespace detail {

// The scalar and the nibble-shuffle paths, for tests that compare them.
void embed_b8_into_b128_scalar(const B8* in, B128* out, size_t n);
void embed_b16_into_b128_scalar(const B16* in, B128* out, size_t n);
void embed_b32_into_b128_scalar(const B32* in, B128* out, size_t n);
void embed_b64_into_b128_scalar(const B64* in, B128* out, size_t n);

}  // namespace detail
}  // namespace morvat
