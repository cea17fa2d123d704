#pragma once

// Expected encodings spelled out in tests: integers little-endian, strings
// and elements as their bytes, appended in call order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "field/binary_field.h"
#include "platform/blake3_hasher.h"

namespace morvat::test {

struct LeBytes {
  std::vector<uint8_t> v;

  LeBytes& u8(uint8_t x) {
    v.push_back(x);
    return *this;
  }
  LeBytes& u32(uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return *this;
  }
  LeBytes& u64(uint64_t x) {
    for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return *this;
  }
  LeBytes& raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    v.insert(v.end(), b, b + n);
    return *this;
  }
  LeBytes& raw(const std::string& s) { return raw(s.data(), s.size()); }
  // A string with its 8-byte length in front.
  LeBytes& text(const std::string& s) { return u64(s.size()).raw(s); }
  LeBytes& element(const B256& e) {
    const auto b = e.bytes();
    return raw(b.data(), b.size());
  }
  LeBytes& digest(const Digest& d) { return raw(d.data(), d.size()); }
  Digest hash() const { return Blake3Hasher::hash(v); }
};

}  // namespace morvat::test
