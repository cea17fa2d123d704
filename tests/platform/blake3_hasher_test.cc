/*
 * Checks the one-shot digest against the external b3sum tool, then checks incremental use against
 * that one-shot digest. Input comes from a deterministic byte pattern, and digests are turned into
 * the lower-case hex that b3sum prints. The second test compares the hasher only with itself, so
 * agreement with an outside reference rests on the first, which is skipped where b3sum cannot be
 * run.
 */
#include "platform/blake3_hasher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace morvat {
namespace {

std::string hex(const Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) s += {digits[b >> 4], digits[b & 15]};
  return s;
}

// The period 251 is prime, so the pattern does not line up with 64-byte blocks or 1024-byte
// chunks: byte 1024 is 1024 % 251 = 20, not 0, and a swapped or repeated chunk changes the input.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

// The digest the b3sum tool computes for the same bytes.
std::string b3sum(const std::vector<uint8_t>& bytes) {
  char path[] = "/tmp/morvat_b3_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  const std::string cmd = std::string("b3sum --no-names ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[128] = {};
  const size_t got = p ? fread(buf, 1, sizeof buf - 1, p) : 0;
  if (p) pclose(p);
  unlink(path);
  std::string out(buf, got);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(Blake3Hasher, MatchesB3sumAcrossChunkBoundaries) {
  if (system("b3sum --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
  for (size_t n : {0, 1, 63, 64, 65, 1023, 1024, 1025, 65536, 65537}) {
    const auto bytes = pattern(n);
    EXPECT_EQ(hex(Blake3Hasher::hash(bytes)), b3sum(bytes)) << "length " << n;
  }
}

TEST(Blake3Hasher, IncrementalUpdatesAndForkedStates) {
  const auto bytes = pattern(70000);
  const std::span<const uint8_t> all(bytes);
  for (size_t cut : {0, 1, 64, 1000, 1024, 4097, 65537}) {
    Blake3Hasher prefix;
    prefix.update(all.first(cut));
    // The copy must carry its own state, since the two objects then absorb different tails and
    // each digest is checked against its own message.
    Blake3Hasher fork = prefix;
    prefix.update(all.subspan(cut));
    fork.update(all.subspan(cut, 10));
    EXPECT_EQ(prefix.finalize(), Blake3Hasher::hash(all)) << cut;
    EXPECT_EQ(fork.finalize(), Blake3Hasher::hash(all.first(cut + 10))) << cut;
  }
  // A digest leaves the state usable.
  Blake3Hasher h;
  h.update(all.first(5));
  (void)h.finalize();
  h.update(all.subspan(5, 5));
  EXPECT_EQ(h.finalize(), Blake3Hasher::hash(all.first(10)));
}

}  // namespace
}  // namespace morvat
