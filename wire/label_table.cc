/*
 * Keeps one stored string per distinct label and returns views into the set, whose nodes stay in
 * place as later labels are added.
 */
#include "wire/label_table.h"

namespace morvat::wire {

Result<std::string_view> LabelTable::intern(std::string_view label) {
  if (label.size() > kMaxLabelBytes) return ProverError::protocol("wire", "label exceeds 256 bytes");
  if (auto it = labels_.find(label); it != labels_.end()) return std::string_view(*it);
  if (total_bytes_ + label.size() > kMaxTotalBytes)
    return ProverError::protocol("wire", "distinct label bytes exceed 64 KB");
  total_bytes_ += label.size();
  return std::string_view(*labels_.emplace(label).first);
}

}  // namespace morvat::wire
