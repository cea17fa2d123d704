/*
 * Encrypts the same blocks as the 128-bit kernel, but with several AES states side by side in each
 * wide register. Each width has a key schedule repeated across its lanes, a round function
 * templated on the number of registers, and an encrypt and a counter entry point. Data goes
 * through eight registers at a time, then one register at a time, and what does not fill a
 * register goes through the shared single-block routine. The counter versions carry a running
 * register of block numbers from the first loop into the second.
 */
#include <immintrin.h>

#include "field/aes128.h"

// VAES: two blocks per 256-bit register, four per 512-bit register, eight
// registers in flight. Each width sits in its own target region and runs only
// on processors that report it; remainders go through the 128-bit rounds.

namespace morvat::detail {
namespace {

// Defined ahead of the target regions, so it is compiled for the baseline and both widths can call
// it. It reads the round keys straight from memory, without alignment demands, because it serves
// only the few blocks left at the end.
inline __m128i encrypt1(const uint8_t* rk, __m128i x) {
  x = _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk)));
#pragma GCC unroll 16
  for (int r = 1; r < 10; ++r) x = _mm_aesenc_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * r)));
  return _mm_aesenclast_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 160)));
}

}  // namespace
}  // namespace morvat::detail

// The wide intrinsics compile only where their target is enabled. Limiting it to this region keeps
// the compiler from using these instructions in code that must run on any processor.
_Pragma("GCC push_options") _Pragma("GCC target(\"avx2,vaes\")")

namespace morvat::detail {
namespace {

// VAES applies a round to each 128-bit lane independently, so every lane needs its own copy of the
// round key.
struct Keys256 {
  __m256i k[11];
  explicit Keys256(const uint8_t* rk) {
#pragma GCC unroll 16
    for (int i = 0; i < 11; ++i)
      k[i] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * i)));
  }
};

// N is a compile-time constant so that the register loops can unroll completely: 8 for the main
// loop, 1 for the loop that follows it.
template <int N>
inline void rounds256(const Keys256& ks, __m256i* x) {
#pragma GCC unroll 16
  for (int j = 0; j < N; ++j) x[j] = _mm256_xor_si256(x[j], ks.k[0]);
#pragma GCC unroll 16
  for (int r = 1; r < 10; ++r)
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) x[j] = _mm256_aesenc_epi128(x[j], ks.k[r]);
#pragma GCC unroll 16
  for (int j = 0; j < N; ++j) x[j] = _mm256_aesenclast_epi128(x[j], ks.k[10]);
}

void encrypt256(const uint8_t* rk, const uint8_t* in, uint8_t* out, size_t n) {
  const Keys256 ks(rk);
  size_t i = 0;
  // For n = 37 this loop takes blocks 0 to 31 in two passes, the next takes 32 to 35 in pairs, and
  // block 36 is left for the single-block path. Each pass loads before it stores, so working in
  // place is fine.
  for (; i + 16 <= n; i += 16) {
    __m256i x[8];
#pragma GCC unroll 16
    for (int j = 0; j < 8; ++j) x[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 16 * (i + 2 * j)));
    rounds256<8>(ks, x);
#pragma GCC unroll 16
    for (int j = 0; j < 8; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * (i + 2 * j)), x[j]);
  }
  for (; i + 2 <= n; i += 2) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 16 * i));
    rounds256<1>(ks, &x);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * i), x);
  }
  // The pair loop leaves at most one block, so a test is enough here.
  if (i < n)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i),
                     encrypt1(rk, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i))));
}

void counter256(const uint8_t* rk, uint64_t mask_id, uint64_t first_row, uint8_t* out, size_t n) {
  const Keys256 ks(rk);
  const long long id = static_cast<long long>(mask_id);
  // Steps the row half of each lane by the two blocks a register holds and adds zero to the id
  // half. The additions are per 64 bits, so a row that wraps past 2^64 never carries into the id,
  // matching the scalar first_row + i.
  const __m256i two = _mm256_set_epi64x(0, 2, 0, 2);
  // Arguments run from the highest quadword down, so the low lane holds first_row and the high
  // lane first_row + 1. A plain store then writes the blocks in ascending order.
  __m256i ctr = _mm256_set_epi64x(id, static_cast<long long>(first_row + 1), id, static_cast<long long>(first_row));
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i x[8];
#pragma GCC unroll 16
    for (int j = 0; j < 8; ++j) {
      x[j] = ctr;
      ctr = _mm256_add_epi64(ctr, two);
    }
    rounds256<8>(ks, x);
#pragma GCC unroll 16
    for (int j = 0; j < 8; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * (i + 2 * j)), x[j]);
  }
  // On entry ctr already holds rows first_row + i and first_row + i + 1, because the loop above
  // advanced it once for every register it used.
  for (; i + 2 <= n; i += 2) {
    __m256i x = ctr;
    ctr = _mm256_add_epi64(ctr, two);
    rounds256<1>(ks, &x);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * i), x);
  }
  if (i < n)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i),
                     encrypt1(rk, _mm_set_epi64x(id, static_cast<long long>(first_row + i))));
}

}  // namespace
}  // namespace morvat::detail

_Pragma("GCC pop_options")

_Pragma("GCC push_options") _Pragma("GCC target(\"avx2,avx512f,vaes\")")

namespace morvat::detail {
namespace {

// The mask 0xffff selects all sixteen 32-bit elements, so nothing is zeroed and each of the four
// lanes receives the full round key.
struct Keys512 {
  __m512i k[11];
  // The masked broadcast: g++ 12 flags the undefined source of the plain one.
  explicit Keys512(const uint8_t* rk) {
#pragma GCC unroll 16
    for (int i = 0; i < 11; ++i)
      k[i] = _mm512_maskz_broadcast_i32x4(0xffff, _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * i)));
  }
};

template <int N>
inline void rounds512(const Keys512& ks, __m512i* x) {
#pragma GCC unroll 16
  for (int j = 0; j < N; ++j) x[j] = _mm512_xor_si512(x[j], ks.k[0]);
#pragma GCC unroll 16
  for (int r = 1; r < 10; ++r)
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) x[j] = _mm512_aesenc_epi128(x[j], ks.k[r]);
#pragma GCC unroll 16
  for (int j = 0; j < N; ++j) x[j] = _mm512_aesenclast_epi128(x[j], ks.k[10]);
}

void encrypt512(const uint8_t* rk, const uint8_t* in, uint8_t* out, size_t n) {
  const Keys512 ks(rk);
  size_t i = 0;
  // For n = 103 three passes cover 96 blocks, one single register covers four more, and the last
  // three go one by one.
  for (; i + 32 <= n; i += 32) {
    __m512i x[8];
#pragma GCC unroll 16
    for (int j = 0; j < 8; ++j) x[j] = _mm512_loadu_si512(in + 16 * (i + 4 * j));
    rounds512<8>(ks, x);
#pragma GCC unroll 16
    for (int j = 0; j < 8; ++j) _mm512_storeu_si512(out + 16 * (i + 4 * j), x[j]);
  }
  for (; i + 4 <= n; i += 4) {
    __m512i x = _mm512_loadu_si512(in + 16 * i);
    rounds512<1>(ks, &x);
    _mm512_storeu_si512(out + 16 * i, x);
  }
  for (; i < n; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i),
                     encrypt1(rk, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i))));
}

void counter512(const uint8_t* rk, uint64_t mask_id, uint64_t first_row, uint8_t* out, size_t n) {
  const Keys512 ks(rk);
  const long long id = static_cast<long long>(mask_id);
  // Four blocks fit a register, so every lane's row moves on by four while its id stays put.
  const __m512i four = _mm512_set_epi64(0, 4, 0, 4, 0, 4, 0, 4);
  __m512i ctr = _mm512_set_epi64(id, static_cast<long long>(first_row + 3), id, static_cast<long long>(first_row + 2),
                                 id, static_cast<long long>(first_row + 1), id, static_cast<long long>(first_row));
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m512i x[8];
#pragma GCC unroll 16
    for (int j = 0; j < 8; ++j) {
      x[j] = ctr;
      ctr = _mm512_add_epi64(ctr, four);
    }
    rounds512<8>(ks, x);
#pragma GCC unroll 16
    for (int j = 0; j < 8; ++j) _mm512_storeu_si512(out + 16 * (i + 4 * j), x[j]);
  }
  for (; i + 4 <= n; i += 4) {
    __m512i x = ctr;
    ctr = _mm512_add_epi64(ctr, four);
    rounds512<1>(ks, &x);
    _mm512_storeu_si512(out + 16 * i, x);
  }
  // Up to three blocks can remain, hence a loop. The row is rebuilt from i, which equals what the
  // lanes of ctr would supply.
  for (; i < n; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i),
                     encrypt1(rk, _mm_set_epi64x(id, static_cast<long long>(first_row + i))));
}

}  // namespace
}  // namespace morvat::detail

_Pragma("GCC pop_options")

namespace morvat::detail {

// These tables stand outside both target regions and hold only a name and function addresses, so
// defining them needs no wide instructions.
const AesKernels kAesVaes256 = {"vaes-256", encrypt256, counter256};
const AesKernels kAesVaes512 = {"vaes-512", encrypt512, counter512};

}  // namespace morvat::detail
