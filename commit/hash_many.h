#pragma once

// Plain BLAKE3 of many inputs of one length, side by side. Merkle nodes (65
// bytes) and most leaves fit in one BLAKE3 chunk (at most 1024 bytes); such
// inputs are compressed several at a time, one input per vector lane, so the
// trees hash at the vector rate rather than one hasher call per input. Every
// path gives exactly the digests of the one-by-one hasher.

#include <cstddef>
#include <cstdint>

namespace morvat {

// Inputs of one BLAKE3 chunk or less go through the lane kernels.
inline constexpr size_t kBlake3ChunkLen = 1024;

// out[32 j .. 32 j + 31] = BLAKE3(inputs[len j .. len (j + 1) - 1]) for j <
// count. Inputs lie end to end; out holds count digests.
void hash_many_single_chunk(const uint8_t* inputs, size_t count, size_t len, uint8_t* out);

namespace detail {

// The kernels behind hash_many_single_chunk, for tests that compare them.
// Each takes a whole multiple of its lane count of inputs of at most one
// chunk, except the one-by-one twin, which takes any count and length.
void hash_many_one_by_one(const uint8_t* inputs, size_t count, size_t len, uint8_t* out);
void hash_many_lanes_sse41(const uint8_t* inputs, size_t count, size_t len, uint8_t* out);  // count % 4 == 0
void hash_many_lanes_avx2(const uint8_t* inputs, size_t count, size_t len, uint8_t* out);   // count % 8 == 0
// The BLAKE3 library's own many-input entry point; len a non-zero multiple
// of 64 bytes.
void hash_many_library(const uint8_t* inputs, size_t count, size_t len, uint8_t* out);

// Widest lane kernel this process uses: 1 (none), 4 or 8.
size_t hash_many_lanes();

}  // namespace detail
}  // namespace morvat
