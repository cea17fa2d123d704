#pragma once

// The chunk loop the SHA-256 kernel's mask paths share: chunks of 64 row
// pairs cut into ranges, each range's lists summed, the ranges' sums added
// into the caller's output. Field sums, so neither the cut nor the worker
// count changes a value.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "field/binary_field.h"
#include "platform/parallel.h"

namespace morvat {

// sum[i] += part[i] as far as both reach.
inline void sha256_add_entries(std::vector<B256>& sum, const std::vector<B256>& part) {
  for (size_t i = 0; i < sum.size() && i < part.size(); ++i) sum[i] += part[i];
}

// range(begin, end) gives the summed list of chunks [begin, end); the ranges
// cover [0, chunks), one on the calling thread with fewer than two threads or
// chunks, else up to four a worker on the pool, and their lists are added
// into out entry by entry.
template <class Range>
void sha256_sum_chunk_ranges(uint64_t chunks, uint64_t threads, std::span<B256> out, Range&& range) {
  std::vector<std::vector<B256>> parts;
  if (threads < 2 || chunks < 2) {
    parts.push_back(range(uint64_t{0}, chunks));
  } else {
    const uint64_t ranges = std::min<uint64_t>(chunks, 4 * threads);
    parts = par::collect(ranges, [&](size_t r) { return range(chunks * r / ranges, chunks * (r + 1) / ranges); });
  }
  for (const auto& part : parts)
    for (size_t i = 0; i < out.size() && i < part.size(); ++i) out[i] += part[i];
}

}  // namespace morvat
