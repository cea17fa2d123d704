#pragma once

// The label cache's table: the stored labels behind a mutex that remembers a
// fault. Only prover/transcript_label_cache.h includes it; TranscriptLabelCache
// is the interface.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/poison_mutex.h"
#include "platform/result.h"

namespace morvat {

// A label the cache will not store; the C interface reports it with status 1
// and the message.
struct LabelRefused {
  static constexpr int32_t kStatus = 1;
  std::string message;
  friend bool operator==(const LabelRefused&, const LabelRefused&) = default;
};

// The stored copy of a label, valid as long as the table that made it (for
// intern_label: the process), or the refusal.
using InternedLabel = Result<std::span<const uint8_t>, LabelRefused>;

namespace detail {

struct LabelTable {
  static constexpr size_t kMaxLabels = 1024;
  static constexpr size_t kMaxLabelBytes = 256;

  // Keyed with per-process random bytes, so label sets cannot be chosen to
  // collide.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const;
  };
  // Set nodes never move, so the stored strings' bytes stay put.
  using Set = std::unordered_set<std::string, KeyHash, std::equal_to<>>;

  // Bucket room for every label the table may hold, so an insert never
  // allocates.
  LabelTable();

  PoisonMutex<Set> labels;
};

// TranscriptLabelCache::intern on the table.
InternedLabel intern_in(LabelTable& table, std::span<const uint8_t> label);

}  // namespace detail
}  // namespace morvat
