#pragma once

// Process-lifetime copies of the callers' transcript labels. The proving job
// runs on the pool and may outlive nothing of the caller's, so the driver
// interns the label once per proof and hands the job the stored copy. Labels
// are never freed; the table holds at most 1,024 distinct ones.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/poison_mutex.h"

namespace morvat {

// The stored copy of a label, or the refusal the C interface reports with
// status 1 and the message.
class InternedLabel {
 public:
  static InternedLabel stored(std::span<const uint8_t> bytes) { return InternedLabel(bytes, {}); }
  static InternedLabel refused(std::string message) { return InternedLabel({}, std::move(message)); }

  bool ok() const { return message_.empty(); }
  // Valid as long as the cache that made it (for intern_label: the process).
  std::span<const uint8_t> bytes() const { return bytes_; }
  // 0 for a stored label, 1 for a refusal.
  int32_t status() const { return ok() ? 0 : 1; }
  const std::string& message() const { return message_; }

 private:
  InternedLabel(std::span<const uint8_t> bytes, std::string message) : bytes_(bytes), message_(std::move(message)) {}
  std::span<const uint8_t> bytes_;
  std::string message_;
};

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
  // held is the internal fault "label intern poisoned".
  InternedLabel intern(std::span<const uint8_t> label);

  size_t size();

  // The process's table, built on first use under once-initialisation and
  // never torn down.
  static TranscriptLabelCache& global();

  // Runs f with the table's mutex held; a fault in f leaves the mutex marked.
  // For tests of that path.
  void run_locked(const std::function<void()>& f);

 private:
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
