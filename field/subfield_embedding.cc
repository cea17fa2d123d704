/*
 * Lifts runs of 8, 16, 32 and 64 bit cells into B128 by a GF(2)-linear map, sixteen cells a pass.
 * Compile-time tables hold the image of each nibble value at each nibble position; a pass regroups
 * the cells by byte position, looks up their nibbles with byte shuffles, XORs the results and
 * transposes them into whole images. Leftover cells take the per-bit path, which agrees with the
 * tables because both start from the same powers. The B256 variants go through a B128 scratch
 * buffer, and the column entry point checks its row range before it picks a width.
 */
#include "field/subfield_embedding.h"

#include <tmmintrin.h>

#include <algorithm>
#include <cstring>

#include "field/byte_transpose.h"
#include "platform/internal_fault.h"

namespace morvat {
namespace {

// Table (j, h) of width w: entry n is byte j of e_w(n 16^h). Byte-major
// (all nibble positions of output byte 0 first), 16 x w/4 tables of 16 bytes.
template <unsigned W>
struct NibbleTables {
  alignas(16) uint8_t t[16][W / 4][16];
};

// By linearity a nibble's image is the XOR of the images of its set bits: for h = 1 and n = 5 it
// is images[4] + images[6]. Entry n = 0 stays zero, so a clear nibble adds nothing. N must be at
// least W, since images[W - 1] is read.
template <unsigned W, size_t N>
constexpr NibbleTables<W> build_nibble_tables(const std::array<B128, N>& images) {
  NibbleTables<W> nt{};
  for (unsigned h = 0; h < W / 4; ++h) {
    for (unsigned n = 0; n < 16; ++n) {
      B128 v{};
      for (unsigned b = 0; b < 4; ++b)
        if ((n >> b) & 1) v += images[4 * h + b];
      // The image is spread over sixteen tables because one shuffle yields only one output byte
      // per cell. Byte 11, for instance, is v.hi shifted right by 24.
      for (unsigned j = 0; j < 16; ++j)
        nt.t[j][h][n] = static_cast<uint8_t>(j < 8 ? v.lo >> (8 * j) : v.hi >> (8 * (j - 8)));
    }
  }
  return nt;
}

// A set of tables takes 64 W bytes, from 512 bytes for B8 to 4 KiB for B64.
constexpr NibbleTables<8> kNibble8 = build_nibble_tables<8>(B8_EMBEDDING);
constexpr NibbleTables<16> kNibble16 = build_nibble_tables<16>(B16_EMBEDDING);
constexpr NibbleTables<32> kNibble32 = build_nibble_tables<32>(B32_EMBEDDING);
constexpr NibbleTables<64> kNibble64 = build_nibble_tables<64>(B64_EMBEDDING);

inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// Bytes of 16 cells of M bytes each, regrouped so that vector k holds byte k of
// cells 0 .. 15.
template <unsigned M>
void cell_bytes(const uint8_t* in, __m128i* b) {
  if constexpr (M == 1) {
    b[0] = load(in);
  } else if constexpr (M == 2) {
    // The shuffle leaves a vector's eight low bytes in its lower half and the high bytes in its
    // upper half, so joining the lower halves of v0 and v1 gives b[0] the input bytes 0, 2, .. 30
    // in cell order.
    const __m128i sel = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m128i v0 = _mm_shuffle_epi8(load(in), sel), v1 = _mm_shuffle_epi8(load(in + 16), sel);
    b[0] = _mm_unpacklo_epi64(v0, v1);
    b[1] = _mm_unpackhi_epi64(v0, v1);
  } else if constexpr (M == 4) {
    // After this shuffle, 32-bit word k of a vector holds byte k of its four cells; the two unpack
    // rounds then collect word k from all four vectors, still in cell order.
    const __m128i sel = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    __m128i v[4];
    for (unsigned r = 0; r < 4; ++r) v[r] = _mm_shuffle_epi8(load(in + 16 * r), sel);
    const __m128i t0 = _mm_unpacklo_epi32(v[0], v[1]), t1 = _mm_unpacklo_epi32(v[2], v[3]);
    const __m128i t2 = _mm_unpackhi_epi32(v[0], v[1]), t3 = _mm_unpackhi_epi32(v[2], v[3]);
    b[0] = _mm_unpacklo_epi64(t0, t1);
    b[1] = _mm_unpackhi_epi64(t0, t1);
    b[2] = _mm_unpacklo_epi64(t2, t3);
    b[3] = _mm_unpackhi_epi64(t2, t3);
  } else {
    static_assert(M == 8);
    const __m128i sel = _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    for (unsigned r = 0; r < 8; ++r) b[r] = _mm_shuffle_epi8(load(in + 16 * r), sel);
    // Word k of b[r] is byte k of cells 2r, 2r + 1; the transpose gathers each
    // byte's words.
    detail::transpose8x8_epi16(b);
  }
}

// One pass: 16 cells of W bits into 16 B128 images.
template <unsigned W>
void embed16(const uint8_t* in, B128* out, const NibbleTables<W>& nt) {
  constexpr unsigned M = W / 8;
  __m128i bytes[M];
  cell_bytes<M>(in, bytes);
  const __m128i low = _mm_set1_epi8(0x0f);
  __m128i nib[W / 4];
  for (unsigned k = 0; k < M; ++k) {
    nib[2 * k] = _mm_and_si128(bytes[k], low);
    // The shift works on 16-bit lanes, so bits of the neighbouring byte slide in from above and
    // the mask must drop them. A stray bit 7 in an index would make the shuffle return zero.
    nib[2 * k + 1] = _mm_and_si128(_mm_srli_epi16(bytes[k], 4), low);
  }
  __m128i o[16];
  // o[j] gathers byte j of all sixteen images, with one lookup per nibble position.
  for (unsigned j = 0; j < 16; ++j) {
    __m128i acc = _mm_shuffle_epi8(load(nt.t[j][0]), nib[0]);
    for (unsigned h = 1; h < W / 4; ++h) acc = _mm_xor_si128(acc, _mm_shuffle_epi8(load(nt.t[j][h]), nib[h]));
    o[j] = acc;
  }
  // The transpose turns byte positions back into cells: o[i] becomes the image of cell i, lowest
  // byte first, which matches a B128 that stores lo before hi.
  detail::transpose16x16(o);
  for (unsigned i = 0; i < 16; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), o[i]);
}

// A run of 40 cells makes two passes and leaves 8 for `scalar`; below 16 cells `scalar` does all
// the work. No pass touches cells beyond n, so callers need no padding.
template <unsigned W, class Cell, class Scalar>
void embed_bulk(const Cell* in, B128* out, size_t n, const NibbleTables<W>& nt, Scalar scalar) {
  static_assert(sizeof(Cell) == W / 8);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) embed16<W>(reinterpret_cast<const uint8_t*>(in + i), out + i, nt);
  scalar(in + i, out + i, n - i);
}

// Batches of 64 through a 1 KiB scratch, then into the low halves.
template <class Cell, class ToB128>
void embed_into_b256(std::span<const Cell> in, std::span<B256> out, ToB128 to_b128) {
  const size_t n = std::min(in.size(), out.size());
  if (n == 0) return;
  // 64 is a multiple of 16, so only the last batch can leave cells for the per-bit path: n = 100
  // gives a batch of 64, then one of 36 with two passes and 4 single cells.
  std::array<B128, 64> scratch{};
  for (size_t i = 0; i < n; i += 64) {
    const size_t m = std::min<size_t>(64, n - i);
    to_b128(in.subspan(i, m), std::span<B128>(scratch.data(), m));
    for (size_t k = 0; k < m; ++k) out[i + k] = B256::from_b128(scratch[k]);
  }
}

}  // namespace

namespace detail {

// embed_bulk mixes this path with the shuffle path inside one run, so the two must give identical
// results for each cell value.
void embed_b8_into_b128_scalar(const B8* in, B128* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = embed_b8_cell(in[i].v);
}
void embed_b16_into_b128_scalar(const B16* in, B128* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = embed_b16_cell(in[i].v);
}
void embed_b32_into_b128_scalar(const B32* in, B128* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = embed_b32_cell(in[i].v);
}
void embed_b64_into_b128_scalar(const B64* in, B128* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = embed_b64_cell(in[i].v);
}

}  // namespace detail

// The shorter length is taken here because embed_bulk checks no bounds of its own.
void embed_b8_into_b128(std::span<const B8> in, std::span<B128> out) {
  embed_bulk<8>(in.data(), out.data(), std::min(in.size(), out.size()), kNibble8, detail::embed_b8_into_b128_scalar);
}
void embed_b16_into_b128(std::span<const B16> in, std::span<B128> out) {
  embed_bulk<16>(in.data(), out.data(), std::min(in.size(), out.size()), kNibble16,
                 detail::embed_b16_into_b128_scalar);
}
void embed_b32_into_b128(std::span<const B32> in, std::span<B128> out) {
  embed_bulk<32>(in.data(), out.data(), std::min(in.size(), out.size()), kNibble32,
                 detail::embed_b32_into_b128_scalar);
}
void embed_b64_into_b128(std::span<const B64> in, std::span<B128> out) {
  embed_bulk<64>(in.data(), out.data(), std::min(in.size(), out.size()), kNibble64,
                 detail::embed_b64_into_b128_scalar);
}

void embed_b8_into_b256(std::span<const B8> in, std::span<B256> out) { embed_into_b256(in, out, embed_b8_into_b128); }
void embed_b16_into_b256(std::span<const B16> in, std::span<B256> out) {
  embed_into_b256(in, out, embed_b16_into_b128);
}
void embed_b32_into_b256(std::span<const B32> in, std::span<B256> out) {
  embed_into_b256(in, out, embed_b32_into_b128);
}
void embed_b64_into_b256(std::span<const B64> in, std::span<B256> out) {
  embed_into_b256(in, out, embed_b64_into_b128);
}
void embed_b128_into_b256(std::span<const B128> in, std::span<B256> out) {
  const size_t n = std::min(in.size(), out.size());
  for (size_t i = 0; i < n; ++i) out[i] = B256::from_b128(in[i]);
}

void embed_column_into_b128(const ColumnCells& column, uint64_t start, std::span<B128> out) {
  const uint64_t n = out.size();
  // The first test catches a wrapped start + n, which could otherwise pass the row limit. Both
  // tests come before the empty return, so a zero-length request beyond the column still faults,
  // while start == rows is accepted.
  if (start + n < start || start + n > column.rows)
    internal_fault("embed_column_into_b128: rows " + std::to_string(start) + " + " + std::to_string(n) +
                   " run past a column of " + std::to_string(column.rows));
  if (n == 0) return;
  const uint8_t* d = column.data;
  switch (column.type_code) {
    case 0:
      // A Bit cell occupies a whole byte, so rows index bytes and not bit positions.
      for (uint64_t i = 0; i < n; ++i) out[i] = {d[start + i], 0};
      return;
    case 1:
      embed_b8_into_b128({reinterpret_cast<const B8*>(d) + start, n}, out);
      return;
    case 2:
      embed_b16_into_b128({reinterpret_cast<const B16*>(d) + start, n}, out);
      return;
    case 3:
      embed_b32_into_b128({reinterpret_cast<const B32*>(d) + start, n}, out);
      return;
    case 4:
      embed_b64_into_b128({reinterpret_cast<const B64*>(d) + start, n}, out);
      return;
    case 5:
      // The cells are copied as stored, so the column must already hold them in B128's own memory
      // layout.
      std::memcpy(out.data(), d + 16 * start, 16 * n);
      return;
    default:
      // Reading an unknown code as 16-byte cells would run past a narrower
      // buffer.
      internal_fault("embed_column_into_b128: unknown column type code " + std::to_string(column.type_code));
  }
}

// The casts cut off bits of `cell` above the stated width. Returning only the low word loses
// nothing, as the image has no tower coordinate above 63.
uint64_t packed_cell_to_tower(unsigned bits, uint64_t cell) {
  switch (bits) {
    case 8:
      return poly_to_tower(embed_b8_cell(static_cast<uint8_t>(cell))).lo;
    case 16:
      return poly_to_tower(embed_b16_cell(static_cast<uint16_t>(cell))).lo;
    case 32:
      return poly_to_tower(embed_b32_cell(static_cast<uint32_t>(cell))).lo;
    case 64:
      return poly_to_tower(embed_b64_cell(cell)).lo;
    default:
      internal_fault("packed_cell_to_tower: a packed cell of 8, 16, 32 or 64 bits");
  }
}

}  // namespace morvat
