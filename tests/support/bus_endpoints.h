#pragma once

// Bus endpoint records spelled briefly in tests.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "program/permutation_check.h"

namespace morvat::test {

// A source without a challenge label.
inline BusSource src(SourceKind::Value v) { return {SourceKind{std::move(v)}, ""}; }

inline PermutationCheck endpoint(std::string id, BusKind kind, std::vector<BusSource> sources,
                                 std::optional<uint64_t> sel = {}, std::optional<uint64_t> recv = {}) {
  PermutationCheck e;
  e.bus_id = std::move(id);
  e.spec.kind = kind;
  e.spec.sources = std::move(sources);
  e.spec.selector = sel;
  e.spec.recv_selector = recv;
  return e;
}

}  // namespace morvat::test
