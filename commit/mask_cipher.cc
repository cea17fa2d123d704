#include "commit/mask_cipher.h"

#include <cstring>

#include "field/dispatch.h"
#include "platform/secure_wipe.h"

namespace morvat {
namespace {

// Cells are cut from blocks generated this many at a time on the stack.
constexpr size_t kCellBatch = 1024;

template <class Cell>
void counter_cells(const MaskCipher& cipher, uint64_t mask_id, uint64_t first_row, Cell* out, size_t n) {
  alignas(64) uint8_t blocks[16 * kCellBatch];
  const detail::AesKernels& k = detail::aes_kernels();
  for (size_t done = 0; done < n; done += kCellBatch) {
    const size_t m = n - done < kCellBatch ? n - done : kCellBatch;
    k.counter(cipher.round_keys.data(), mask_id, first_row + done, blocks, m);
    for (size_t j = 0; j < m; ++j) std::memcpy(out + done + j, blocks + 16 * j, sizeof(Cell));
  }
  // The keystream is as secret as the masks it makes; only the blocks made
  // are wiped, as short runs would otherwise pay for the whole batch.
  secure_wipe(blocks, 16 * (n < kCellBatch ? n : kCellBatch));
}

}  // namespace

MaskCipher::~MaskCipher() { secure_wipe(round_keys.data(), round_keys.size()); }

MaskCipher mask_cipher_from_key(std::span<const uint8_t, 16> key) {
  MaskCipher c;
  aes128_expand_key(key.data(), c.round_keys.data());
  return c;
}

MaskCipher mask_cipher_from_seed(std::span<const uint8_t, 32> seed) {
  uint8_t key[16];
  for (size_t i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(seed[i] ^ seed[16 + i]);
  MaskCipher c = mask_cipher_from_key(std::span<const uint8_t, 16>(key, 16));
  secure_wipe(key, sizeof key);
  return c;
}

void aes128_encrypt_blocks(const MaskCipher& cipher, const uint8_t* in, uint8_t* out, size_t n) {
  detail::aes_kernels().encrypt(cipher.round_keys.data(), in, out, n);
}

void aes128_counter_blocks(const MaskCipher& cipher, uint64_t mask_id, uint64_t first_row, uint8_t* out, size_t n) {
  detail::aes_kernels().counter(cipher.round_keys.data(), mask_id, first_row, out, n);
}

void aes128_counter_cells_b32(const MaskCipher& cipher, uint64_t mask_id, uint64_t first_row, uint32_t* out,
                              size_t n) {
  counter_cells(cipher, mask_id, first_row, out, n);
}
void aes128_counter_cells_b64(const MaskCipher& cipher, uint64_t mask_id, uint64_t first_row, uint64_t* out,
                              size_t n) {
  counter_cells(cipher, mask_id, first_row, out, n);
}
void aes128_counter_cells_b128(const MaskCipher& cipher, uint64_t mask_id, uint64_t first_row, B128* out, size_t n) {
  // A B128 is the 16 block bytes read little-endian: the blocks go straight out.
  static_assert(sizeof(B128) == 16);
  detail::aes_kernels().counter(cipher.round_keys.data(), mask_id, first_row, reinterpret_cast<uint8_t*>(out), n);
}

namespace detail {

const AesKernels& aes_kernels() { return *kernels().aes; }

}  // namespace detail
}  // namespace morvat
