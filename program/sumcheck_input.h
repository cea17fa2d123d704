#pragma once

// The zerocheck and sumcheck of one table as the round loop receives it: a
// composition (terms, each a coefficient times a product of sources) over one
// list of sources, the zerocheck's Eq source, and, from the lowering of the
// constraint roots, the per-root term groups with their batching scalars and
// the map from constraint cells to the sources that read them (which the
// inline kernels are built from).

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "field/binary_field.h"
#include "program/constraint_ast.h"
#include "program/poly_variant.h"

namespace morvat {

// coefficient (arithmetic form) x the product of the factors' values; the
// number of factors is the term's degree.
struct CompositionTerm {
  B256 coefficient;
  std::vector<uint64_t> factors;  // indices into the sources
  friend bool operator==(const CompositionTerm&, const CompositionTerm&) = default;
};

// The terms one constraint root lowered to: terms[start .. end), batched with
// scalar = alpha^k for root k.
struct RootGroup {
  B256 scalar;
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const RootGroup&, const RootGroup&) = default;
};

// Map from a cell (virtual column, next-row flag) to the index of the source
// that reads it.
class ColumnHashMap {
 public:
  using Map = std::unordered_map<CellKey, uint64_t, CellKeyHash>;

  std::optional<uint64_t> find(const CellKey& key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  // The source of the cell at the current row, or at the next row.
  std::optional<uint64_t> get(uint64_t column) const { return find({column, false}); }
  std::optional<uint64_t> get_next(uint64_t column) const { return find({column, true}); }

  void insert(const CellKey& key, uint64_t source) { map_[key] = source; }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  const Map& map() const { return map_; }

  friend bool operator==(const ColumnHashMap&, const ColumnHashMap&) = default;

 private:
  Map map_;
};

struct SumcheckInput {
  // Present in zerocheck mode: the index of the Eq source (lowering puts it at 0).
  std::optional<uint64_t> eq_source;
  // Lazy-fold window override; absent lets the engine choose.
  std::optional<uint64_t> fold_window;
  std::vector<CompositionTerm> terms;
  std::vector<PolyVariant> sources;
  std::vector<RootGroup> root_groups;  // one per constraint root, in root order
  uint64_t num_vars = 0;
  std::vector<B256> root_scalars;     // the groups' scalars, in order
  std::vector<uint64_t> root_bounds;  // the groups' starts, then the term count
  ColumnHashMap leaf_cache;
};

}  // namespace morvat
