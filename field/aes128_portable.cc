#include <cstring>

#include "field/aes128.h"
#include "platform/secure_wipe.h"

// AES-128 without AES instructions: the reference twin of the AES-NI and VAES
// kernels, and the path of a processor that lacks them. The S-box is the
// inverse in GF(2^8) (x^254, by masked shifts, eight bytes a word) followed
// by the affine map, so no table is indexed by a secret byte.

namespace morvat::detail {
namespace {

// Eight bytes side by side in a word (SWAR): each step acts on every byte.
constexpr uint64_t kLow = 0x0101010101010101ull;

inline uint64_t xtime8(uint64_t a) { return ((a & (0x7f * kLow)) << 1) ^ (((a >> 7) & kLow) * 0x1b); }

inline uint64_t gmul8(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) {
    r ^= a & (((b >> i) & kLow) * 0xff);
    a = xtime8(a);
  }
  return r;
}

inline uint64_t rotl8x8(uint64_t x, int s) {
  const uint64_t keep = ((0xffu << s) & 0xff) * kLow;
  return ((x << s) & keep) | ((x >> (8 - s)) & ~keep);
}

// The S-box of eight bytes: x^254 = x^2 x^4 ... x^128 (0 for 0), then the
// affine map.
inline uint64_t sbox8(uint64_t x) {
  uint64_t sq = x, inv = kLow;
  for (int i = 0; i < 7; ++i) {
    sq = gmul8(sq, sq);
    inv = gmul8(inv, sq);
  }
  return inv ^ rotl8x8(inv, 1) ^ rotl8x8(inv, 2) ^ rotl8x8(inv, 3) ^ rotl8x8(inv, 4) ^ (0x63 * kLow);
}

inline uint8_t xtime(uint8_t a) { return static_cast<uint8_t>(xtime8(a)); }

void encrypt_block(const uint8_t* rk, const uint8_t* in, uint8_t* out) {
  uint8_t s[16];
  for (int i = 0; i < 16; ++i) s[i] = in[i] ^ rk[i];
  for (int round = 1; round <= 10; ++round) {
    uint8_t t[16];
    uint64_t w[2];
    std::memcpy(w, s, 16);
    w[0] = sbox8(w[0]);
    w[1] = sbox8(w[1]);
    std::memcpy(s, w, 16);
    // ShiftRows: byte (row r, column c) comes from column c + r.
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) t[r + 4 * c] = s[r + 4 * ((c + r) % 4)];
    if (round != 10) {
      for (int c = 0; c < 4; ++c) {
        const uint8_t a0 = t[4 * c], a1 = t[4 * c + 1], a2 = t[4 * c + 2], a3 = t[4 * c + 3];
        t[4 * c] = static_cast<uint8_t>(xtime(a0) ^ xtime(a1) ^ a1 ^ a2 ^ a3);
        t[4 * c + 1] = static_cast<uint8_t>(a0 ^ xtime(a1) ^ xtime(a2) ^ a2 ^ a3);
        t[4 * c + 2] = static_cast<uint8_t>(a0 ^ a1 ^ xtime(a2) ^ xtime(a3) ^ a3);
        t[4 * c + 3] = static_cast<uint8_t>(xtime(a0) ^ a0 ^ a1 ^ a2 ^ xtime(a3));
      }
    }
    for (int i = 0; i < 16; ++i) s[i] = t[i] ^ rk[16 * round + i];
    secure_wipe(t, sizeof t);
    secure_wipe(w, sizeof w);
  }
  std::memcpy(out, s, 16);
  secure_wipe(s, sizeof s);
}

void encrypt(const uint8_t* rk, const uint8_t* in, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) encrypt_block(rk, in + 16 * i, out + 16 * i);
}

void counter(const uint8_t* rk, uint64_t mask_id, uint64_t first_row, uint8_t* out, size_t n) {
  uint8_t block[16];
  std::memcpy(block + 8, &mask_id, 8);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t row = first_row + i;
    std::memcpy(block, &row, 8);
    encrypt_block(rk, block, out + 16 * i);
  }
}

}  // namespace

uint8_t aes_sbox(uint8_t x) { return static_cast<uint8_t>(sbox8(x)); }

const AesKernels kAesPortable = {"portable", encrypt, counter};

}  // namespace morvat::detail

namespace morvat {

void aes128_expand_key(const uint8_t* key, uint8_t* w) {
  constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
  std::memcpy(w, key, 16);
  for (size_t i = 4; i < 44; ++i) {
    uint8_t t[4];
    std::memcpy(t, w + 4 * (i - 1), 4);
    if (i % 4 == 0) {
      const uint8_t r0 = t[0];
      t[0] = static_cast<uint8_t>(detail::aes_sbox(t[1]) ^ kRcon[i / 4 - 1]);
      t[1] = detail::aes_sbox(t[2]);
      t[2] = detail::aes_sbox(t[3]);
      t[3] = detail::aes_sbox(r0);
    }
    for (size_t b = 0; b < 4; ++b) w[4 * i + b] = static_cast<uint8_t>(w[4 * (i - 4) + b] ^ t[b]);
    secure_wipe(t, sizeof t);
  }
}

}  // namespace morvat
