/*
 * Builds random claim records for a constraint arena and sums its roots over them in two ways:
 * through AstEvaluator and through an inline kernel. claim_fixture fixes the cell-to-slot map and
 * fills the records; both sums then read the same fixture and points, so their 16-entry results
 * can be compared entry by entry.
 */
#include "tests/support/kernel_reference.h"

#include <algorithm>
#include <numeric>

#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "program/ast_evaluator.h"

namespace morvat::test {

// Braced initialisers evaluate left to right, so the order of the four draws is fixed and a seed
// reproduces the same element.
B256 random_b256(std::mt19937_64& rng) { return B256{B128{rng(), rng()}, B128{rng(), rng()}}; }

std::vector<B256Pair> interpolation_pairs(size_t n) {
  std::vector<B256Pair> out;
  for (size_t j = 0; j < n; ++j) {
    const B256 p = B256::from_b128(tower_to_poly(B128{j, 0}));
    out.emplace_back(p, p);
  }
  return out;
}

ClaimFixture claim_fixture(const ConstraintAst& ast, std::mt19937_64& rng) {
  std::vector<CellKey> keys;
  uint64_t width = 0;
  for (const AstNode& n : ast.nodes)
    if (const auto* c = n.get_if<AstNode::Cell>()) {
      keys.push_back({c->column, c->next_row});
      width = std::max(width, c->column + 1);
    }
  // std::unique drops adjacent duplicates alone, so a cell read by several nodes needs the sort to
  // end up with one slot.
  std::sort(keys.begin(), keys.end(), [](const CellKey& a, const CellKey& b) {
    return a.column != b.column ? a.column < b.column : a.next_row < b.next_row;
  });
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<uint64_t> slots(keys.size());
  std::iota(slots.begin(), slots.end(), 0);
  std::shuffle(slots.begin(), slots.end(), rng);
  ClaimFixture f;
  for (size_t i = 0; i < keys.size(); ++i) f.cells.insert(keys[i], slots[i]);
  f.pairs.resize(keys.size());
  f.num_columns = width;
  randomize_pairs(f.pairs, rng);
  return f;
}

void randomize_pairs(std::span<ColumnPair> pairs, std::mt19937_64& rng) {
  for (ColumnPair& p : pairs) p = {{random_b256(rng), random_b256(rng)}, {random_b256(rng), random_b256(rng)}};
}

LaneCells lane_cells(const ClaimFixture& f, std::span<const B256Pair> points, size_t b, int lane) {
  LaneCells out;
  out.current.assign(static_cast<size_t>(f.num_columns), B256::zero());
  out.next.assign(static_cast<size_t>(f.num_columns), B256::zero());
  const B256 p = lane == 0 ? points[b].first : points[b].second;
  for (const auto& [key, slot] : f.cells) {
    check_index(slot, f.pairs.size());
    const ColumnPair& r = f.pairs[slot];
    const B256 y0 = lane == 0 ? r.y0.first : r.y0.second;
    // The line through y0 and y1 in characteristic 2, where subtraction is addition: p = 0 gives
    // y0 and p = 1 gives y0 + y0 + y1 = y1.
    const B256 y1 = lane == 0 ? r.y1.first : r.y1.second;
    (key.next_row ? out.next : out.current)[static_cast<size_t>(key.column)] = y0 + p * (y0 + y1);
  }
  return out;
}

std::vector<B256Pair> reference_kernel_sums(const ConstraintAst& ast, const ClaimFixture& f,
                                            std::span<const B256Pair> points, uint64_t first_root,
                                            std::span<const B256> alphas, size_t skip, size_t count) {
  const AstEvaluator ev = std::move(AstEvaluator::create(ast)).value();
  std::vector<B256Pair> out(16);
  // At most 16 points are evaluated, whatever count says; points must hold an entry for each b
  // reached.
  for (size_t b = skip; b < count && b < out.size(); ++b)
    for (int lane = 0; lane < 2; ++lane) {
      const LaneCells cells = lane_cells(f, points, b, lane);
      const std::vector<B256> roots = ev.evaluate_roots({cells.current, cells.next});
      B256 sum;
      // at() throws if the run of roots reaches past the last one, instead of reading beyond the
      // vector.
      for (size_t j = 0; j < alphas.size(); ++j) sum += alphas[j] * roots.at(static_cast<size_t>(first_root) + j);
      (lane == 0 ? out[b].first : out[b].second) = sum;
    }
  return out;
}

std::vector<B256Pair> kernel_sums(const InlineKernel& kernel, const ClaimFixture& f,
                                  std::span<const B256Pair> points, size_t skip, size_t count) {
  std::vector<B256Pair> out(16);
  // A new scratch for each call keeps one call's working state out of the next.
  std::unique_ptr<InlineScratch> scratch = kernel.make_scratch();
  kernel.evaluate(f.pairs, points, count, out, skip, *scratch);
  return out;
}

}  // namespace morvat::test
