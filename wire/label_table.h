#pragma once

// The labels of one bundle's constraint roots and bus key slots, interned in
// one ordered set for the whole decode: equal labels share one stored copy,
// and the distinct labels together may hold at most 64 KiB.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace morvat::wire {

class LabelTable {
 public:
  static constexpr uint64_t kMaxLabelBytes = 256;
  static constexpr uint64_t kMaxTotalBytes = 65'536;

  // The stored copy of `label`, added on first sight. A label over 256 bytes
  // fails even when it is already stored; a new label that would take the
  // distinct bytes past 65,536 fails and is not stored. Protocol errors,
  // component "wire".
  Result<std::string_view> intern(std::string_view label);

  uint64_t total_bytes() const { return total_bytes_; }
  size_t size() const { return labels_.size(); }

 private:
  // Bytewise order, shorter first on a common prefix.
  std::set<std::string, std::less<>> labels_;
  uint64_t total_bytes_ = 0;
};

}  // namespace morvat::wire
