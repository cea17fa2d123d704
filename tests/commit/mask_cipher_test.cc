#include "commit/mask_cipher.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "field/dispatch.h"
#include "tests/support/b3sum.h"  // hex

namespace morvat {
namespace {

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out(h.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return out;
}

// The AES kernels of every level this processor runs; the others are
// reported skipped.
std::vector<const detail::AesKernels*> kernels_here() {
  std::vector<const detail::AesKernels*> out;
  for (KernelLevel level : kAllKernelLevels) {
    if (kernel_level_supported(level))
      out.push_back(kernel_table(level).aes);
    else
      GTEST_LOG_(INFO) << kernel_table(level).aes->name << " (" << kernel_level_name(level)
                       << " level) skipped: not supported by this processor";
  }
  return out;
}

// FIPS 197 Appendices B and C.1: key expansion and one block, at every
// kernel the processor runs.
TEST(MaskCipher, Fips197Vectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
    const char* last_round_key;
  };
  const Case cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32",
       "d014f9a8c9ee2589e13f0cc8b6630ca6"},
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a",
       "13111d7fe3944a17f307a78b4d2b30c5"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> key = unhex(c.key);
    const MaskCipher m = mask_cipher_from_key(std::span<const uint8_t, 16>(key.data(), 16));
    EXPECT_EQ(test::hex(std::span(m.round_keys).subspan(160, 16)), c.last_round_key);
    EXPECT_EQ(test::hex(std::span(m.round_keys).first(16)), c.key);
    const std::vector<uint8_t> plain = unhex(c.plain);
    for (const detail::AesKernels* k : kernels_here()) {
      SCOPED_TRACE(k->name);
      // One block, then the same block among 37 so every group size runs.
      uint8_t out[16];
      k->encrypt(m.round_keys.data(), plain.data(), out, 1);
      EXPECT_EQ(test::hex(out), c.cipher);
      std::vector<uint8_t> many(37 * 16);
      for (size_t i = 0; i < 37; ++i) std::copy(plain.begin(), plain.end(), many.begin() + 16 * i);
      k->encrypt(m.round_keys.data(), many.data(), many.data(), 37);
      for (size_t i = 0; i < 37; ++i) ASSERT_EQ(test::hex(std::span(many).subspan(16 * i, 16)), c.cipher) << i;
    }
  }
}

TEST(MaskCipher, SeedKeyIsXorOfHalves) {
  uint8_t a[32], b[32];
  for (int i = 0; i < 32; ++i) {
    a[i] = static_cast<uint8_t>(i * 7 + 1);
    b[i] = static_cast<uint8_t>(a[i] ^ 0x5c);  // another seed, the same XOR of its halves
  }
  const MaskCipher ca = mask_cipher_from_seed(std::span<const uint8_t, 32>(a, 32));
  const MaskCipher cb = mask_cipher_from_seed(std::span<const uint8_t, 32>(b, 32));
  EXPECT_EQ(ca.round_keys, cb.round_keys);
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = a[i] ^ a[16 + i];
  EXPECT_EQ(ca.round_keys, mask_cipher_from_key(std::span<const uint8_t, 16>(key, 16)).round_keys);
}

// Every kernel's counter blocks against OpenSSL's AES-128-ECB of the explicit
// blocks LE64(row) || LE64(id).
TEST(MaskCipher, CounterBlocksMatchOpenssl) {
  const std::string key_hex = "8f0e1d2c3b4a59687766554433221100";
  const std::vector<uint8_t> key = unhex(key_hex);
  const MaskCipher m = mask_cipher_from_key(std::span<const uint8_t, 16>(key.data(), 16));
  const uint64_t id = 0xfffffffffffffffdull, first = 0x1234567890ull;
  const size_t n = 77;
  std::vector<uint8_t> plain(16 * n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t row = first + i;
    std::memcpy(&plain[16 * i], &row, 8);
    std::memcpy(&plain[16 * i + 8], &id, 8);
  }
  char in_path[] = "/tmp/morvat_aes_in_XXXXXX";
  const int fd = mkstemp(in_path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
  close(fd);
  const std::string cmd = "openssl enc -aes-128-ecb -nopad -K " + key_hex + " -in " + in_path + " | od -An -v -tx1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) text += buf;
  pclose(p);
  unlink(in_path);
  std::string want;
  for (char ch : text)
    if (std::isxdigit(static_cast<unsigned char>(ch))) want += ch;
  ASSERT_EQ(want.size(), 32 * n) << "openssl gave no output";
  for (const detail::AesKernels* k : kernels_here()) {
    SCOPED_TRACE(k->name);
    std::vector<uint8_t> got(16 * n);
    k->counter(m.round_keys.data(), id, first, got.data(), n);
    EXPECT_EQ(test::hex(got), want);
    k->encrypt(m.round_keys.data(), plain.data(), got.data(), n);
    EXPECT_EQ(test::hex(got), want);
  }
}

// Cells depend only on key, id and row: runs cut differently agree, and the
// 32-bit cell is the low part of the 64-bit one, which is the low part of the
// 128-bit one.
TEST(MaskCipher, CellsIndependentOfTheCut) {
  uint8_t seed[32];
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(3 * i + 11);
  const MaskCipher m = mask_cipher_from_seed(std::span<const uint8_t, 32>(seed, 32));
  const size_t n = 2100;
  std::vector<B128> whole(n);
  aes128_counter_cells_b128(m, 9, 0, whole.data(), n);
  std::vector<uint64_t> w64(n);
  std::vector<uint32_t> w32(n);
  aes128_counter_cells_b64(m, 9, 0, w64.data(), n);
  aes128_counter_cells_b32(m, 9, 0, w32.data(), n);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(w64[i], whole[i].lo);
    ASSERT_EQ(w32[i], static_cast<uint32_t>(whole[i].lo));
  }
  std::mt19937_64 g(1);
  for (int trial = 0; trial < 40; ++trial) {
    const size_t start = g() % n;
    const size_t len = g() % (n - start + 1);
    std::vector<B128> part(len);
    aes128_counter_cells_b128(m, 9, start, part.data(), len);
    for (size_t i = 0; i < len; ++i) ASSERT_EQ(part[i], whole[start + i]);
  }
  // Row 5, three cells, equal cells 5..7 of a run of 16 from row 0.
  std::vector<uint32_t> three(3);
  aes128_counter_cells_b32(m, 9, 5, three.data(), 3);
  EXPECT_EQ(three, std::vector<uint32_t>(w32.begin() + 5, w32.begin() + 8));
  // Another id, another stream.
  std::vector<B128> other(4);
  aes128_counter_cells_b128(m, 10, 0, other.data(), 4);
  EXPECT_NE(other[0], whole[0]);
}

// Round keys come from secret seeds: dropping a cipher wipes them.
TEST(MaskCipher, DroppingWipesTheRoundKeys) {
  uint8_t seed[32] = {9, 8, 7};
  alignas(MaskCipher) unsigned char storage[sizeof(MaskCipher)];
  auto* c = new (storage) MaskCipher(mask_cipher_from_seed(std::span<const uint8_t, 32>(seed, 32)));
  ASSERT_NE(c->round_keys, (std::array<uint8_t, 176>{}));
  c->~MaskCipher();
  for (unsigned char b : storage) ASSERT_EQ(b, 0);
}

TEST(MaskCipher, EveryLevelAgrees) {
  uint8_t seed[32] = {1, 2, 3};
  const MaskCipher m = mask_cipher_from_seed(std::span<const uint8_t, 32>(seed, 32));
  std::vector<uint8_t> ref(16 * 1031);
  detail::kAesPortable.counter(m.round_keys.data(), 77, 1000, ref.data(), 1031);
  for (const detail::AesKernels* k : kernels_here()) {
    std::vector<uint8_t> got(ref.size());
    k->counter(m.round_keys.data(), 77, 1000, got.data(), 1031);
    EXPECT_EQ(got, ref) << k->name;
  }
  // The dispatched entry at the portable field level and at the best one.
  const KernelLevel saved = kernel_level();
  for (KernelLevel level : {KernelLevel::Portable, best_kernel_level()}) {
    set_kernel_level(level);
    std::vector<uint8_t> got(ref.size());
    aes128_counter_blocks(m, 77, 1000, got.data(), 1031);
    EXPECT_EQ(got, ref);
  }
  set_kernel_level(saved);
}

}  // namespace
}  // namespace morvat
