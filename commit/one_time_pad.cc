/*
 * Expands a key into pad entries by hashing it together with each entry's index, then hands them
 * out through a cursor. All hashing is done in expand; next just reads.
 */
#include "commit/one_time_pad.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "commit/hash_many.h"
#include "platform/internal_fault.h"
#include "platform/secure_wipe.h"

namespace morvat {

OneTimePad OneTimePad::expand(std::span<const uint8_t, 32> key, uint64_t count) {
  OneTimePad pad;
  if (count > std::numeric_limits<size_t>::max() / sizeof(B256)) internal_fault("capacity overflow");
  pad.entries_.resize(count);
  // 40-byte inputs, framed 64 at a time and hashed side by side.
  constexpr size_t kBatch = 64, kFrame = 40;
  alignas(64) uint8_t frames[kBatch * kFrame];
  // The key is written once per frame, and a batch replaces the 8 index bytes behind it. With
  // count = 70 the second batch has n = 6, so frames 6 to 63 are not hashed again.
  for (size_t j = 0; j < kBatch; ++j) std::memcpy(frames + j * kFrame, key.data(), 32);
  for (uint64_t b = 0; b < count; b += kBatch) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBatch, count - b));
    for (size_t j = 0; j < n; ++j) {
      const uint64_t i = b + j;
      std::memcpy(frames + j * kFrame + 32, &i, 8);
    }
    hash_many_single_chunk(frames, n, kFrame, reinterpret_cast<uint8_t*>(pad.entries_.data() + b));
  }
  secure_wipe(frames, sizeof frames);
  return pad;
}

Result<B256> OneTimePad::next() {
  if (cursor_ >= entries_.size()) return ProverError::protocol("outer", "one-time pad exhausted");
  return entries_[cursor_++];
}

}  // namespace morvat
