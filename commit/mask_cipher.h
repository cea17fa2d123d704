#pragma once

// AES-128 (FIPS 197), encryption only, as the keystream of the mask cells:
// the cell of row r in mask column m is the encryption of the counter block
// LE64(r) || LE64(m). Keys come from secret seeds, so the round keys are
// wiped when a cipher is dropped. The kernels are the dispatch table's
// (field/aes128.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "field/aes128.h"
#include "field/binary_field.h"

namespace morvat {

struct MaskCipher {
  // The eleven encryption round keys, 16 bytes each, round 0 first.
  alignas(64) std::array<uint8_t, 176> round_keys{};

  MaskCipher() = default;
  MaskCipher(const MaskCipher&) = default;
  MaskCipher& operator=(const MaskCipher&) = default;
  ~MaskCipher();
};

// The FIPS 197 key expansion of a 16-byte key.
MaskCipher mask_cipher_from_key(std::span<const uint8_t, 16> key);
// The key is the XOR of the seed's halves: key byte i = seed[i] ^ seed[16 + i].
MaskCipher mask_cipher_from_seed(std::span<const uint8_t, 32> seed);

// Encrypts n 16-byte blocks; out may be in exactly.
void aes128_encrypt_blocks(const MaskCipher& cipher, const uint8_t* in, uint8_t* out, size_t n);

// The n ciphertext blocks of the counter blocks LE64(first_row + j) ||
// LE64(mask_id), written end to end (16 n bytes).
void aes128_counter_blocks(const MaskCipher& cipher, uint64_t mask_id, uint64_t first_row, uint8_t* out, size_t n);

// The mask cells of rows first_row .. first_row + n - 1 of a column: the
// leading 4, 8 or 16 ciphertext bytes read little-endian.
void aes128_counter_cells_b32(const MaskCipher& cipher, uint64_t mask_id, uint64_t first_row, uint32_t* out,
                              size_t n);
void aes128_counter_cells_b64(const MaskCipher& cipher, uint64_t mask_id, uint64_t first_row, uint64_t* out,
                              size_t n);
void aes128_counter_cells_b128(const MaskCipher& cipher, uint64_t mask_id, uint64_t first_row, B128* out, size_t n);

namespace detail {

// The kernels in use (the dispatch table's), or the portable twin at the
// portable level.
const AesKernels& aes_kernels();

}  // namespace detail
}  // namespace morvat
