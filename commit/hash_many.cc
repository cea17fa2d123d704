/*
 * Hashes many inputs of one length with BLAKE3, writing digest j at byte 32 j of the output. The
 * entry points at the end choose a path from the kernel level and the length: whole groups of
 * inputs go to four- or eight-lane kernels or to the BLAKE3 library, and leftovers and inputs
 * longer than a chunk go one by one through the incremental hasher. Which path an input takes
 * depends on the machine and on its place in the batch, so all paths must give the same digest.
 * Nothing is shared between calls.
 */
#include "commit/hash_many.h"

#include <smmintrin.h>

#include <algorithm>
#include <cstring>

#include "field/dispatch.h"
#include "platform/blake3_hasher.h"
#include "platform/internal_fault.h"

extern "C" {
#include <blake3_impl.h>
}

namespace morvat {
namespace detail {
namespace {

// Four inputs a step in SSE4.1, which the baseline build has.
struct Lanes {
  using V = __m128i;
  static constexpr size_t kN = 4;
  static V add(V a, V b) { return _mm_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
  static V set1(uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  // The rotations are to the right. Those by 16 and 8 move whole bytes, so one shuffle does each:
  // rot8 turns 0x11223344 into 0x44112233. Those by 12 and 7 need two shifts and an or.
  static V rot16(V x) { return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2)); }
  static V rot12(V x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  static V rot8(V x) { return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1)); }
  static V rot7(V x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

  // Transposes a 4 x 4 matrix of words in place: a becomes a0 b0 c0 d0, b becomes a1 b1 c1 d1, and
  // so on. It is its own inverse, so it serves both loading and storing.
  static void transpose(V& a, V& b, V& c, V& d) {
    const V t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
    const V t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t1);
    b = _mm_unpackhi_epi64(t0, t1);
    c = _mm_unpacklo_epi64(t2, t3);
    d = _mm_unpackhi_epi64(t2, t3);
  }
  // Unaligned load, so inputs may start at any address.
  static V load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }

  // m[w] = word w of the 64-byte block at offset of each lane.
  static void load_block(const uint8_t* const* lanes, size_t offset, V m[16]) {
    // Step k reads bytes 16k to 16k + 15 of each lane, its words 4k to 4k + 3. All 64 bytes at
    // offset must be readable in every lane, even where the message ends sooner.
    for (size_t k = 0; k < 4; ++k) {
      for (size_t j = 0; j < 4; ++j) m[4 * k + j] = load(lanes[j] + offset + 16 * k);
      transpose(m[4 * k], m[4 * k + 1], m[4 * k + 2], m[4 * k + 3]);
    }
  }
  static void store_digests(const V h[8], uint8_t* out) {
    // A copy, since the transpose works in place and h is const. Afterwards a[j] holds words 0 to
    // 3 of lane j's digest and a[4 + j] its words 4 to 7.
    V a[8] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]};
    transpose(a[0], a[1], a[2], a[3]);
    transpose(a[4], a[5], a[6], a[7]);
    for (size_t j = 0; j < 4; ++j) {
      _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * j), a[j]);
      _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * j + 16), a[4 + j]);
    }
  }
};

#include "commit/hash_many_lanes.inc"

}  // namespace

void hash_many_lanes_sse41(const uint8_t* const* inputs, size_t count, size_t len, const uint8_t* suffix,
                           size_t suffix_len, uint8_t* out) {
  // There is no tail handling here: callers round count down to whole groups, and zero is allowed.
  // Input and suffix together must fit one chunk, because a longer message needs BLAKE3's tree of
  // chunks.
  if (count % Lanes::kN != 0 || len + suffix_len > kBlake3ChunkLen) internal_fault("hash_many_lanes_sse41: bad shape");
  for (size_t g = 0; g < count; g += Lanes::kN) hash_group(inputs + g, len, suffix, suffix_len, out + 32 * g);
}

void hash_many_padded_sse41(const uint8_t* const* inputs, size_t count, size_t len, uint8_t* out) {
  if (count % Lanes::kN != 0 || len > kBlake3ChunkLen) internal_fault("hash_many_padded_sse41: bad shape");
  for (size_t g = 0; g < count; g += Lanes::kN) hash_group<true>(inputs + g, len, nullptr, 0, out + 32 * g);
}

void hash_many_one_by_one(const uint8_t* const* inputs, size_t count, size_t len, const uint8_t* suffix,
                          size_t suffix_len, uint8_t* out) {
  for (size_t j = 0; j < count; ++j) {
    Blake3Hasher h;
    // An empty part is skipped, so its pointer is never read and may be null.
    if (len != 0) h.update(inputs[j], len);
    if (suffix_len != 0) h.update(suffix, suffix_len);
    const Digest d = h.finalize();
    std::memcpy(out + 32 * j, d.data(), 32);
  }
}

void hash_many_library(const uint8_t* inputs, size_t count, size_t len, uint8_t* out) {
  // The library call takes a count of whole blocks and no byte length, so a partial or empty last
  // block could not be expressed.
  if (len == 0 || len % BLAKE3_BLOCK_LEN != 0 || len > kBlake3ChunkLen)
    internal_fault("hash_many_library: length is not a whole number of blocks of one chunk");
  // The library takes a list of input pointers; a batch of them at a time.
  constexpr size_t kBatch = 64;
  const uint8_t* ptrs[kBatch];
  for (size_t g = 0; g < count; g += kBatch) {
    const size_t n = count - g < kBatch ? count - g : kBatch;
    for (size_t j = 0; j < n; ++j) ptrs[j] = inputs + (g + j) * len;
    // Each input is a whole message of one chunk: the counter stays 0 for all of them, and the
    // last block carries ROOT as well as CHUNK_END.
    blake3_hash_many(ptrs, n, len / BLAKE3_BLOCK_LEN, IV, 0, false, 0, CHUNK_START, CHUNK_END | ROOT,
                     out + 32 * g);
  }
}

size_t hash_many_lanes() {
  switch (kernel_level()) {
    case KernelLevel::Portable:
      return 1;
    case KernelLevel::Pclmul:
      return 4;
    default:
      return 8;  // the AVX2 level and above run AVX2
  }
}

}  // namespace detail

void hash_many_with_suffix(const uint8_t* const* inputs, size_t count, size_t len, std::span<const uint8_t> suffix,
                           uint8_t* out) {
  if (count == 0) return;
  const size_t lanes = detail::hash_many_lanes();
  // The suffix counts towards the limit: 1000 bytes with a 32-byte suffix exceed the 1024 of a
  // chunk and go one by one.
  if (lanes == 1 || len + suffix.size() > kBlake3ChunkLen) {
    detail::hash_many_one_by_one(inputs, count, len, suffix.data(), suffix.size(), out);
    return;
  }
  const size_t whole = count - count % lanes;
  if (lanes == 8)
    detail::hash_many_lanes_avx2(inputs, whole, len, suffix.data(), suffix.size(), out);
  else
    detail::hash_many_lanes_sse41(inputs, whole, len, suffix.data(), suffix.size(), out);
  // The remaining count mod lanes inputs: the four-lane kernel, then one by one.
  size_t done = whole;
  // Reached only with eight lanes, as four leave at most three over. For 15 inputs, 8 go to AVX2,
  // 4 to SSE4.1 and 3 one by one.
  if (count - done >= 4) {
    detail::hash_many_lanes_sse41(inputs + done, 4, len, suffix.data(), suffix.size(), out + 32 * done);
    done += 4;
  }
  detail::hash_many_one_by_one(inputs + done, count - done, len, suffix.data(), suffix.size(), out + 32 * done);
}

void hash_many_padded(const uint8_t* inputs, size_t count, size_t len, size_t stride, uint8_t* out) {
  if (count == 0) return;
  const size_t lanes = detail::hash_many_lanes();
  // The stride must cover len rounded up to whole 64-byte blocks, and at least one block: 64 for
  // len 0, 128 for len 65. This is checked before a path is chosen, so a bad stride fails at every
  // kernel level.
  if (stride < std::max<size_t>(1, (len + 63) / 64) * 64) internal_fault("hash_many_padded: inputs closer than their padded length");
  // A multiple of both lane counts, so only the last batch can leave a remainder.
  constexpr size_t kBatch = 64;
  const uint8_t* ptrs[kBatch];
  for (size_t g = 0; g < count; g += kBatch) {
    const size_t n = count - g < kBatch ? count - g : kBatch;
    for (size_t j = 0; j < n; ++j) ptrs[j] = inputs + (g + j) * stride;
    uint8_t* o = out + 32 * g;
    if (lanes == 1 || len > kBlake3ChunkLen) {
      detail::hash_many_one_by_one(ptrs, n, len, nullptr, 0, o);
      continue;
    }
    size_t done = n - n % lanes;
    if (lanes == 8)
      detail::hash_many_padded_avx2(ptrs, done, len, o);
    else
      detail::hash_many_padded_sse41(ptrs, done, len, o);
    if (n - done >= 4) {
      detail::hash_many_padded_sse41(ptrs + done, 4, len, o + 32 * done);
      done += 4;
    }
    detail::hash_many_one_by_one(ptrs + done, n - done, len, nullptr, 0, o + 32 * done);
  }
}

void hash_many_single_chunk(const uint8_t* inputs, size_t count, size_t len, uint8_t* out) {
  if (count == 0) return;
  // The library path needs whole blocks within one chunk. Other lengths, and the one-lane level,
  // take the general path below with an empty suffix, which also accepts inputs longer than a
  // chunk.
  if (len != 0 && len % 64 == 0 && len <= kBlake3ChunkLen && detail::hash_many_lanes() != 1) {
    detail::hash_many_library(inputs, count, len, out);
    return;
  }
  constexpr size_t kBatch = 64;
  const uint8_t* ptrs[kBatch];
  for (size_t g = 0; g < count; g += kBatch) {
    const size_t n = count - g < kBatch ? count - g : kBatch;
    for (size_t j = 0; j < n; ++j) ptrs[j] = inputs + (g + j) * len;
    hash_many_with_suffix(ptrs, n, len, {}, out + 32 * g);
  }
}

}  // namespace morvat
