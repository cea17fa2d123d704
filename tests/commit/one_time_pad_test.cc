/*
 * Checks the key-derived pad against a separate BLAKE3 computation: entry i must be the hash of
 * the 32-byte key followed by i as eight little-endian bytes. Then it checks that sequential reads
 * walk those same entries and end in an error, and that the storage is overwritten before it is
 * released, even after a move.
 */
#include "commit/one_time_pad.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "tests/support/b3sum.h"
#include "tests/support/free_watch.h"

namespace morvat {
namespace {

// b3sum of any byte range.
template <class Bytes>
std::string b3(const Bytes& bytes) {
  return test::b3sum_hex(std::vector<uint8_t>(std::begin(bytes), std::end(bytes)));
}

// 29 is odd, so the 32 products differ modulo 256 and no byte of a key repeats; with base 3, byte
// 1 is 3 ^ 29 = 30.
std::array<uint8_t, 32> key_of(uint8_t base) {
  std::array<uint8_t, 32> k;
  for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(base ^ (29 * i));
  return k;
}

TEST(OneTimePad, EntriesAgainstB3sum) {
  const auto key = key_of(3);
  const OneTimePad pad = OneTimePad::expand(key, 131);
  ASSERT_EQ(pad.size(), 131u);
  EXPECT_EQ(pad.cursor(), 0u);
  for (uint64_t i : {uint64_t{0}, uint64_t{1}, uint64_t{63}, uint64_t{64}, uint64_t{130}}) {
    std::vector<uint8_t> input(key.begin(), key.end());
    // Low byte first: index 130 appends 0x82 and then seven zero bytes.
    for (int b = 0; b < 8; ++b) input.push_back(static_cast<uint8_t>(i >> (8 * b)));
    const B256 e = pad.entries()[i];
    EXPECT_EQ(test::hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&e), 32)), b3(input)) << i;
  }
  EXPECT_EQ(OneTimePad::expand(key, 0).size(), 0u);
}

TEST(OneTimePad, ReadersTakeEntriesInOrder) {
  OneTimePad pad = OneTimePad::expand(key_of(4), 3);
  for (int i = 0; i < 3; ++i) {
    Result<B256> e = pad.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, pad.entries()[i]);
  }
  // A fourth read of a three-entry pad must fail rather than wrap round and reuse an entry.
  Result<B256> past = pad.next();
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "Protocol error (outer): one-time pad exhausted");
}

TEST(OneTimePad, StorageIsWipedBeforeItIsFreed) {
  // The watch itself first: a plain vector's block is freed as it is. A
  // sanitizer build keeps its own operator delete, and the watch sees nothing.
  const std::optional<test::FreeWatch::Outcome> watched = test::plain_free_outcome(B256::one());
  ASSERT_TRUE(watched.has_value());
  const test::FreeWatch::Outcome probe = *watched;
  if (probe == test::FreeWatch::kPending)
    GTEST_SKIP() << "the replacement operator delete is not linked into this build";
  EXPECT_EQ(probe, test::FreeWatch::kNotWiped);
  const void* block = nullptr;
  {
    OneTimePad pad = OneTimePad::expand(key_of(5), 100);
    OneTimePad moved = std::move(pad);
    ASSERT_EQ(moved.size(), 100u);
    // The address is taken after the move, from the object that now owns the block, and read back
    // only once the scope has destroyed it.
    block = moved.entries().data();
    ASSERT_TRUE(test::FreeWatch::watch(block));
  }
  EXPECT_EQ(test::FreeWatch::take(block), test::FreeWatch::kWiped);
}

}  // namespace
}  // namespace morvat
