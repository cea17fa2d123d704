#pragma once

#include <blake3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace morvat {

using Digest = std::array<uint8_t, 32>;

// Plain-mode BLAKE3: incremental, copyable (a copy forks the state).
class Blake3Hasher {
 public:
  Blake3Hasher() { blake3_hasher_init(&state_); }

  Blake3Hasher& update(std::span<const uint8_t> bytes) {
    blake3_hasher_update(&state_, bytes.data(), bytes.size());
    return *this;
  }
  Blake3Hasher& update(const void* data, size_t len) {
    blake3_hasher_update(&state_, data, len);
    return *this;
  }

  // Leaves the state as it was, so hashing may go on after a digest.
  Digest finalize() const {
    Digest out;
    blake3_hasher_finalize(&state_, out.data(), out.size());
    return out;
  }
  void finalize_xof(uint8_t* out, size_t len) const { blake3_hasher_finalize(&state_, out, len); }

  static Digest hash(std::span<const uint8_t> bytes) { return Blake3Hasher().update(bytes).finalize(); }

 private:
  blake3_hasher state_;
};

}  // namespace morvat
