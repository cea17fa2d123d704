#pragma once

// Process-lifetime copies of the callers' transcript labels. The proving job
// runs on the pool and may outlive nothing of the caller's, so the driver
// interns the label once per proof and hands the job the stored copy. Labels
// are never freed; the table holds at most 1,024 distinct ones.

#include <cstddef>
#include <cstdint>
#include <span>

#include "prover/internal/label_table.h"

namespace morvat {

class TranscriptLabelCache {
 public:
  static constexpr size_t kMaxLabels = detail::LabelTable::kMaxLabels;
  static constexpr size_t kMaxLabelBytes = detail::LabelTable::kMaxLabelBytes;

  TranscriptLabelCache() = default;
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
  detail::LabelTable table_;
};

// intern on the process's table; called by the driver once per proof.
InternedLabel intern_label(std::span<const uint8_t> label);

}  // namespace morvat
