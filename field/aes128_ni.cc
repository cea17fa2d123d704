/*
 * Encrypts 16-byte blocks under an already expanded AES-128 key schedule with the processor's
 * 128-bit AES rounds. Both entry points copy the schedule once, send groups of eight blocks
 * through the rounds together and finish the last zero to seven singly. They differ only in the
 * source of the blocks: one loads them from memory, the other builds them from a row number and
 * the mask id. Callers reach them through the kernel table at the end, since the rest has internal
 * linkage.
 */
#include <wmmintrin.h>

#include "field/aes128.h"

// AES-NI, eight blocks in flight so the rounds of independent blocks fill the
// AES units' pipeline. The baseline build has these instructions; the kernel
// runs only on processors that report them.

namespace morvat::detail {
namespace {

struct Keys {
  __m128i k[11];
  explicit Keys(const uint8_t* rk) {
#pragma GCC unroll 16
    for (int i = 0; i < 11; ++i) k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * i));
  }
};

inline __m128i encrypt1(const Keys& ks, __m128i x) {
  x = _mm_xor_si128(x, ks.k[0]);
#pragma GCC unroll 16
  // Keys 1 to 9 drive full rounds; key 10 goes to the last-round instruction, which leaves out
  // MixColumns as AES requires.
  for (int r = 1; r < 10; ++r) x = _mm_aesenc_si128(x, ks.k[r]);
  return _mm_aesenclast_si128(x, ks.k[10]);
}

inline void encrypt8(const Keys& ks, __m128i x[8]) {
#pragma GCC unroll 16
  for (int j = 0; j < 8; ++j) x[j] = _mm_xor_si128(x[j], ks.k[0]);
#pragma GCC unroll 16
  for (int r = 1; r < 10; ++r)
#pragma GCC unroll 16
    for (int j = 0; j < 8; ++j) x[j] = _mm_aesenc_si128(x[j], ks.k[r]);
#pragma GCC unroll 16
  for (int j = 0; j < 8; ++j) x[j] = _mm_aesenclast_si128(x[j], ks.k[10]);
}

void encrypt(const uint8_t* rk, const uint8_t* in, uint8_t* out, size_t n) {
  const Keys ks(rk);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i x[8];
#pragma GCC unroll 16
    // The whole group is loaded before any of it is stored, which is what lets out equal in. With
    // out one block past in, the store would overwrite the next group's first input.
    for (int j = 0; j < 8; ++j) x[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (i + j)));
    encrypt8(ks, x);
#pragma GCC unroll 16
    for (int j = 0; j < 8; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (i + j)), x[j]);
  }
  for (; i < n; ++i) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), encrypt1(ks, x));
  }
}

void counter(const uint8_t* rk, uint64_t mask_id, uint64_t first_row, uint8_t* out, size_t n) {
  const Keys ks(rk);
  const long long id = static_cast<long long>(mask_id);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i x[8];
#pragma GCC unroll 16
    // The intrinsic takes its high half first, so the row fills bytes 0 to 7 and the id bytes 8 to
    // 15. With first_row = 5, i = 8 and j = 3 the row is 16.
    for (int j = 0; j < 8; ++j) x[j] = _mm_set_epi64x(id, static_cast<long long>(first_row + i + j));
    encrypt8(ks, x);
#pragma GCC unroll 16
    for (int j = 0; j < 8; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (i + j)), x[j]);
  }
  for (; i < n; ++i) {
    const __m128i x = _mm_set_epi64x(id, static_cast<long long>(first_row + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), encrypt1(ks, x));
  }
}

}  // namespace

const AesKernels kAesNi = {"aes-ni", encrypt, counter};

}  // namespace morvat::detail
