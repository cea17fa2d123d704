#pragma once

// A test model of the transcript written from its framing rules alone: it
// keeps the whole absorbed byte stream and squeezes by hashing it in one shot,
// then appends the squeezed bytes (the ratchet). A phase under test runs on a
// real Transcript while the test writes the expected operations here; equal
// squeezes then mean equal streams, byte for byte.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "platform/blake3_hasher.h"

namespace morvat::testing {

class ByteStreamTranscript {
 public:
  // The stream of Transcript::create(caller_label): the protocol label record.
  explicit ByteStreamTranscript(std::string_view caller_label) {
    bytes("morvat-transcript-v2", {reinterpret_cast<const uint8_t*>(caller_label.data()), caller_label.size()});
  }

  void bytes(std::string_view label, std::span<const uint8_t> data) {
    write_label(label);
    put_u64(data.size());
    raw(data.data(), data.size());
    pad(data.size());
  }
  void bytes(std::string_view label, std::string_view data) {
    bytes(label, {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  }
  void u64(std::string_view label, uint64_t v) {
    write_label(label);
    put_u64(v);
  }
  void element(std::string_view label, const std::array<uint8_t, 32>& e) {
    write_label(label);
    raw(e.data(), 32);
  }
  void elements(std::string_view label, std::span<const std::array<uint8_t, 32>> items) {
    write_label(label);
    put_u64(items.size());
    for (const auto& e : items) raw(e.data(), 32);
  }
  std::array<uint8_t, 32> squeeze(std::string_view label) {
    write_label(label);
    const std::array<uint8_t, 32> out = Blake3Hasher::hash(stream_);
    raw(out.data(), 32);
    return out;
  }

  const std::vector<uint8_t>& stream() const { return stream_; }

 private:
  void raw(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    stream_.insert(stream_.end(), b, b + n);
  }
  void pad(size_t n) { stream_.insert(stream_.end(), (8 - n % 8) % 8, uint8_t{0}); }
  void write_label(std::string_view label) {
    raw(label.data(), label.size());
    pad(label.size());
  }
  void put_u64(uint64_t v) {
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(v >> (8 * i));
    raw(le, 8);
  }

  std::vector<uint8_t> stream_;
};

}  // namespace morvat::testing
