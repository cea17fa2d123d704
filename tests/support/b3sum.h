#pragma once

// The b3sum tool as an independent reference for BLAKE3 digests.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace morvat::test {

inline bool have_b3sum() { return std::system("b3sum --version > /dev/null 2>&1") == 0; }

// Lower-case hex of the digest b3sum computes for the bytes; empty on failure.
inline std::string b3sum_hex(const std::vector<uint8_t>& bytes) {
  char path[] = "/tmp/morvat_b3_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  std::string out;
  if (written) {
    const std::string cmd = std::string("b3sum --no-names ") + path;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[128] = {};
      out.assign(buf, fread(buf, 1, sizeof buf - 1, p));
      pclose(p);
    }
  }
  unlink(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

template <class Bytes>
std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

}  // namespace morvat::test
