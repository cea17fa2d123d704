#pragma once

// Process-lifetime copies of the callers' transcript labels. The proving job
// runs on the pool and may outlive nothing of the caller's, so the driver
// interns the label once per proof and hands the job the stored copy. Labels
// are never freed; the table holds at most 1,024 distinct ones.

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

// The stored copy of a label, valid as long as the cache that made it (for
// intern_label: the process), or the refusal.
using InternedLabel = Result<std::span<const uint8_t>, LabelRefused>;

class TranscriptLabelCache {
 public:
  static constexpr size_t kMaxLabels = 1024;
  static constexpr size_t kMaxLabelBytes = 256;

  TranscriptLabelCache();
  ~TranscriptLabelCache();
  TranscriptLabelCache(const TranscriptLabelCache&) = delete;
  TranscriptLabelCache& operator=(const TranscriptLabelCache&) = delete;

  // The stored copy of the label, inserting it first when it is new (same
  // length and same bytes make the same label). Refused: labels over 256
  // bytes, and a new label once 1,024 are stored. A mutex that a fault left
  // held is the internal fault "label intern poisoned". Nothing that can fail
  // runs with the mutex held: the entry is built before it is taken, and the
  // table never grows its buckets.
  InternedLabel intern(std::span<const uint8_t> label);

  size_t size();

  // The process's table, built on first use under once-initialisation and
  // never torn down.
  static TranscriptLabelCache& global();

 private:
  friend struct TranscriptLabelCacheTestPeer;

  // Keyed with per-process random bytes, so label sets cannot be chosen to
  // collide.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const;
  };
  // Set nodes never move, so the stored strings' bytes stay put.
  using Table = std::unordered_set<std::string, KeyHash, std::equal_to<>>;
  PoisonMutex<Table> table_;
};

// intern on the process's table; called by the driver once per proof.
InternedLabel intern_label(std::span<const uint8_t> label);

}  // namespace morvat
