#pragma once

// Plain BLAKE3 of many inputs of one length, side by side. Merkle nodes (65
// bytes) and most leaves fit in one BLAKE3 chunk (at most 1024 bytes); such
// inputs are compressed several at a time, one input per vector lane, so the
// trees hash at the vector rate rather than one hasher call per input. Every
// path gives exactly the digests of the one-by-one hasher.

#include <cstddef>
#include <cstdint>
#include <span>

namespace morvat {

// Inputs of one BLAKE3 chunk or less go through the lane kernels.
inline constexpr size_t kBlake3ChunkLen = 1024;

// out[32 j .. 32 j + 31] = BLAKE3(inputs[len j .. len (j + 1) - 1]) for j <
// count. Inputs lie end to end; out holds count digests.
void hash_many_single_chunk(const uint8_t* inputs, size_t count, size_t len, uint8_t* out);

// out[32 j ..] = BLAKE3(inputs[j][0, len) || suffix) for j < count: inputs
// hashed where they lie, with a common suffix (a domain tag) after each, so
// nothing needs framing into a buffer first.
void hash_many_with_suffix(const uint8_t* const* inputs, size_t count, size_t len, std::span<const uint8_t> suffix,
                           uint8_t* out);

// out[32 j ..] = BLAKE3(inputs[stride j, stride j + len)) for j < count,
// each input followed by zero bytes up to the next multiple of 64 (an empty
// input by 64 zero bytes; stride at least that far): the lane kernels load every block where it lies, the last
// included.
void hash_many_padded(const uint8_t* inputs, size_t count, size_t len, size_t stride, uint8_t* out);

namespace detail {

// The kernels behind both entries, for tests that compare them. The lane
// kernels take a whole multiple of their lane count of inputs, with len +
// suffix_len at most one chunk; the one-by-one twin takes any.
using HashManyKernel = void (*)(const uint8_t* const* inputs, size_t count, size_t len, const uint8_t* suffix,
                                size_t suffix_len, uint8_t* out);
void hash_many_one_by_one(const uint8_t* const* inputs, size_t count, size_t len, const uint8_t* suffix,
                          size_t suffix_len, uint8_t* out);
void hash_many_lanes_sse41(const uint8_t* const* inputs, size_t count, size_t len, const uint8_t* suffix,
                           size_t suffix_len, uint8_t* out);  // count % 4 == 0
void hash_many_lanes_avx2(const uint8_t* const* inputs, size_t count, size_t len, const uint8_t* suffix,
                          size_t suffix_len, uint8_t* out);  // count % 8 == 0, AVX2 only
// Zero-padded inputs (as hash_many_padded), a whole multiple of the lane
// count of them, len at most one chunk.
void hash_many_padded_sse41(const uint8_t* const* inputs, size_t count, size_t len, uint8_t* out);
void hash_many_padded_avx2(const uint8_t* const* inputs, size_t count, size_t len, uint8_t* out);  // AVX2 only
// The BLAKE3 library's own many-input entry point; contiguous inputs of a
// non-zero multiple of 64 bytes, at most one chunk.
void hash_many_library(const uint8_t* inputs, size_t count, size_t len, uint8_t* out);

// The lane count of the kernel level in use: 1 (portable: one by one), 4
// (PCLMULQDQ level: SSE4.1) or 8 (AVX2 and above).
size_t hash_many_lanes();

}  // namespace detail
}  // namespace morvat
