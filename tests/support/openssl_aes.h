#pragma once

// The openssl tool as an independent reference for AES-128 (FIPS 197): ECB
// encryption of whole blocks, no padding.

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/b3sum.h"

namespace morvat::test {

// The ciphertext of the 16-byte blocks under the 16-byte key; empty when the
// tool fails.
inline std::vector<uint8_t> openssl_aes128_ecb(const uint8_t key[16], const std::vector<uint8_t>& plain) {
  char path[] = "/tmp/morvat_aes_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  const bool written = write(fd, plain.data(), plain.size()) == static_cast<ssize_t>(plain.size());
  close(fd);
  std::vector<uint8_t> out;
  if (written) {
    const std::string cmd = "openssl enc -aes-128-ecb -nopad -K " + hex(std::vector<uint8_t>(key, key + 16)) +
                            " -in " + path + " | od -An -v -tx1";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      std::string digits;
      char buf[4096];
      size_t got;
      while ((got = fread(buf, 1, sizeof buf, p)) > 0)
        for (size_t i = 0; i < got; ++i)
          if (std::isxdigit(static_cast<unsigned char>(buf[i]))) digits += buf[i];
      pclose(p);
      for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
  }
  unlink(path);
  if (out.size() != plain.size()) out.clear();
  return out;
}

}  // namespace morvat::test
