#pragma once

#include <blake3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/secure_wipe.h"

namespace morvat {

using Digest = std::array<uint8_t, 32>;

namespace detail {

// BLAKE3's C code caches the CPU's features in a plain global on its first
// use; making that first use under once-initialisation leaves every later one
// (on any thread) a read.
inline void blake3_ready() {
  static const bool ready = [] {
    blake3_hasher h;
    blake3_hasher_init(&h);
    uint8_t out[1];
    blake3_hasher_finalize(&h, out, sizeof out);
    return true;
  }();
  (void)ready;
}

}  // namespace detail

// BLAKE3, incremental and copyable (a copy forks the state). The library's
// only way into the BLAKE3 sources.
class Blake3Hasher {
 public:
  // Plain hashing mode.
  Blake3Hasher() {
    detail::blake3_ready();
    blake3_hasher_init(&state_);
  }

  // Keyed mode, for hash tables whose keys must not be chosen to collide.
  static Blake3Hasher keyed(std::span<const uint8_t, BLAKE3_KEY_LEN> key) {
    Blake3Hasher h;
    blake3_hasher_init_keyed(&h.state_, key.data());
    return h;
  }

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

  // Zeroes the state (its chunk buffer holds the last input bytes); for
  // hashers that took in secrets.
  void wipe() noexcept { secure_wipe_object(state_); }

 private:
  blake3_hasher state_;
};

}  // namespace morvat
