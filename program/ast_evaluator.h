#pragma once

// Direct evaluation of a constraint arena at one point: given the value of
// every cell read (each virtual column at the current row and at the next
// row, at a row of the trace or at a field point), the value of every node,
// of every root, and the alpha-batched sum of the roots. It is the reference
// against which the lowered composition and the hand-written inline kernels
// are checked.
//
// All values are in arithmetic (polynomial) form; the arena's tower-form
// constants and scalars are converted once, when the evaluator is created.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "field/binary_field.h"
#include "platform/prover_error.h"
#include "platform/result.h"
#include "program/constraint_ast.h"

namespace morvat {

// Cell values by virtual column: `current[c]` at the current row, `next[c]` at
// the next row. A cell read outside its span is an internal fault.
struct CellValues {
  std::span<const B256> current;
  std::span<const B256> next;
};

class AstEvaluator {
 public:
  // Runs the arena checks (their errors pass through) and prepares the nodes.
  static Result<AstEvaluator> create(const ConstraintAst& ast);

  size_t num_nodes() const { return ops_.size(); }
  size_t num_roots() const { return roots_.size(); }

  // Value of every node reachable from the roots (unreachable nodes read
  // zero); `node_values` must hold num_nodes() entries.
  void evaluate_nodes(const CellValues& cells, std::span<B256> node_values) const;

  std::vector<B256> evaluate_roots(const CellValues& cells) const;

  // Sum over roots k of alpha^k root_k.
  B256 evaluate_batched(const CellValues& cells, const B256& alpha) const;

 private:
  struct Op {
    AstNode::Tag tag;
    uint32_t a = 0;  // Add, Mul: first child; Scale: the child
    uint32_t b = 0;  // Add, Mul: second child
    uint32_t children_begin = 0;  // Sum: range of children_
    uint32_t children_end = 0;
    uint64_t column = 0;
    bool next_row = false;
    bool used = false;
    B256 value;  // Const value or Scale scalar, arithmetic form
  };

  std::vector<Op> ops_;
  std::vector<uint32_t> children_;
  std::vector<uint32_t> roots_;
};

}  // namespace morvat
