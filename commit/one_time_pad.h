#pragma once

// A one-time pad of B256 entries expanded from a 32-byte key: entry i is
// BLAKE3(key || LE64(i)), its 32 digest bytes taken as a B256 as they are
// (low half first, polynomial form, no reduction). Readers take entries in
// order through a cursor. The entries are secret: their storage is wiped,
// every byte of its capacity, before it goes back to the heap.

#include <cstdint>
#include <span>
#include <vector>

#include "field/binary_field.h"
#include "platform/result.h"
#include "platform/wiping_vector.h"

namespace morvat {

using PadEntries = WipingVector<B256>;

class OneTimePad {
 public:
  OneTimePad() = default;

  // count entries, cursor 0; count 0 hashes nothing.
  static OneTimePad expand(std::span<const uint8_t, 32> key, uint64_t count);

  // The entry at the cursor, which then advances; past the end
  // Protocol ("outer", "one-time pad exhausted").
  Result<B256> next();

  std::span<const B256> entries() const { return {entries_.data(), entries_.size()}; }
  uint64_t cursor() const { return cursor_; }
  uint64_t size() const { return entries_.size(); }

 private:
  PadEntries entries_;
  uint64_t cursor_ = 0;
};

}  // namespace morvat
