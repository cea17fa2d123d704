/*
 * Flattens a constraint arena into a list of ops and replays that list for a given set of cell
 * values. create copies out what a replay needs, with the Sum children pooled in one shared array,
 * so the arena is not read again afterwards. evaluate_roots and evaluate_batched each fill a fresh
 * buffer through evaluate_nodes and then pick the root entries out of it.
 */
#include "program/ast_evaluator.h"

#include <limits>

#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/result.h"
#include "platform/wiping_vector.h"

namespace morvat {

Result<AstEvaluator> AstEvaluator::create(const ConstraintAst& ast) {
  // Must come first: evaluate_nodes later indexes by child, and the root loops by root, with no
  // bounds check of their own.
  if (Status s = ast.check_arena(); !s.ok()) return s.error();
  AstEvaluator ev;
  const std::vector<uint8_t> used = ast_used_node_mask(ast);
  ev.ops_.resize(ast.nodes.size());
  for (size_t i = 0; i < ast.nodes.size(); ++i) {
    const AstNode& n = ast.nodes[i];
    Op& op = ev.ops_[i];
    op.tag = n.tag();
    // Unused nodes keep their op, so that op i stays node i and child and root indices need no
    // renumbering.
    op.used = used[i] != 0;
    switch (op.tag) {
      case AstNode::Tag::Cell: {
        const auto& c = n.get<AstNode::Cell>();
        op.column = c.column;
        op.next_row = c.next_row;
        break;
      }
      case AstNode::Tag::Const:
        op.value = tower_to_poly(n.get<AstNode::Const>().value);
        break;
      case AstNode::Tag::Add: {
        const auto& a = n.get<AstNode::Add>();
        op.a = a.a;
        op.b = a.b;
        break;
      }
      case AstNode::Tag::Mul: {
        const auto& m = n.get<AstNode::Mul>();
        op.a = m.a;
        op.b = m.b;
        break;
      }
      case AstNode::Tag::Scale: {
        const auto& s = n.get<AstNode::Scale>();
        op.a = s.child;
        op.value = tower_to_poly(s.scalar);
        break;
      }
      case AstNode::Tag::Sum: {
        const auto& children = n.get<AstNode::Sum>().children;
        if (ev.children_.size() + children.size() > std::numeric_limits<uint32_t>::max())
          internal_fault("AstEvaluator: too many Sum children");
        // Each Sum owns a half-open range of children_: a first Sum of 3 children gets [0, 3), a
        // second of 2 gets [3, 5). An empty Sum gets begin equal to end and evaluates to zero.
        op.children_begin = static_cast<uint32_t>(ev.children_.size());
        ev.children_.insert(ev.children_.end(), children.begin(), children.end());
        op.children_end = static_cast<uint32_t>(ev.children_.size());
        break;
      }
    }
  }
  ev.roots_ = ast.roots;
  return ev;
}

void AstEvaluator::evaluate_nodes(const CellValues& cells, std::span<B256> node_values) const {
  if (node_values.size() != ops_.size()) internal_fault("AstEvaluator: node value buffer has the wrong length");
  // One forward pass is enough only because a child sits at a lower index than its parent; a child
  // placed later would be read before it is written.
  for (size_t i = 0; i < ops_.size(); ++i) {
    const Op& op = ops_[i];
    B256 v = B256::zero();
    // An unused Cell is skipped before its column is checked, so it cannot fault on a short span.
    if (op.used) {
      switch (op.tag) {
        case AstNode::Tag::Cell: {
          const std::span<const B256>& col = op.next_row ? cells.next : cells.current;
          check_index(op.column, col.size());
          v = col[op.column];
          break;
        }
        case AstNode::Tag::Const:
          v = op.value;
          break;
        case AstNode::Tag::Add:
          v = node_values[op.a] + node_values[op.b];
          break;
        case AstNode::Tag::Mul:
          v = node_values[op.a] * node_values[op.b];
          break;
        case AstNode::Tag::Scale:
          v = node_values[op.a] * op.value;
          break;
        case AstNode::Tag::Sum:
          for (uint32_t j = op.children_begin; j < op.children_end; ++j) v += node_values[children_[j]];
          break;
      }
    }
    node_values[i] = v;
  }
}

// The node values are functions of a row's witness cells.
std::vector<B256> AstEvaluator::evaluate_roots(const CellValues& cells) const {
  WipingVector<B256> nodes(ops_.size());
  evaluate_nodes(cells, nodes);
  std::vector<B256> out;
  out.reserve(roots_.size());
  for (uint32_t r : roots_) out.push_back(nodes[r]);
  return out;
}

B256 AstEvaluator::evaluate_batched(const CellValues& cells, const B256& alpha) const {
  WipingVector<B256> nodes(ops_.size());
  evaluate_nodes(cells, nodes);
  B256 sum = B256::zero();
  B256 power = B256::one();
  // The order of roots_ fixes the powers: three roots give r0 + alpha r1 + alpha^2 r2, and no
  // roots give zero.
  for (uint32_t r : roots_) {
    sum += power * nodes[r];
    power *= alpha;
  }
  return sum;
}

}  // namespace morvat
