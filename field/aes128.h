#pragma once

// AES-128 encryption (FIPS 197) over expanded round keys: the keystream core
// of the commitment's mask cells, one kernel family of the dispatch table.
// Every kernel computes the same blocks in time independent of key and data:
// the portable twin through a constant-time S-box, the others through the
// processor's AES rounds (AES-NI at the PCLMULQDQ level, VAES on 256 and 512
// bits at the AVX2 and AVX-512 levels).

#include <cstddef>
#include <cstdint>

namespace morvat {

// The eleven round keys (176 bytes, round 0 first) of a 16-byte key; the
// caller wipes both when they are secret.
void aes128_expand_key(const uint8_t* key, uint8_t* round_keys);

namespace detail {

struct AesKernels {
  const char* name;
  // n 16-byte blocks; out may be in exactly.
  void (*encrypt)(const uint8_t* round_keys, const uint8_t* in, uint8_t* out, size_t n);
  // The encryptions of the counter blocks LE64(first_row + j) || LE64(mask_id),
  // j < n, end to end.
  void (*counter)(const uint8_t* round_keys, uint64_t mask_id, uint64_t first_row, uint8_t* out, size_t n);
};

extern const AesKernels kAesPortable;
extern const AesKernels kAesNi;
extern const AesKernels kAesVaes256;
extern const AesKernels kAesVaes512;

// The constant-time S-box of the portable twin and of the key expansion.
uint8_t aes_sbox(uint8_t x);

}  // namespace detail
}  // namespace morvat
