#pragma once

// Exhaustive checks of small constraint systems over bits. Every cell of the
// arena is a current-row cell of a column 0 .. V-1 holding 0 or 1, and every
// constant is 0 or 1, so each node is a bit: Add is exclusive or, Mul is and.
// Columns 0 .. I-1 are the inputs; the rest are auxiliary. `satisfiable`
// decides whether some assignment of the auxiliary columns makes every root
// vanish, by a depth-first search over the columns in order that checks each
// root as soon as its last column is assigned; `witness` returns the
// assignment found. With auxiliary columns declared so that each is forced by
// a root over earlier columns, the search is linear.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "program/constraint_ast.h"

namespace morvat::test {

class BitCircuitSolver {
 public:
  BitCircuitSolver(const ConstraintAst& ast, uint64_t num_columns, uint64_t num_inputs)
      : nodes_(ast.nodes), num_columns_(num_columns), num_inputs_(num_inputs), roots_at_(num_columns + 1) {
    for (const AstNode& n : nodes_) {
      if (const auto* c = n.get_if<AstNode::Const>()) {
        const B256& v = c->value;
        EXPECT_TRUE(v.is_zero() || v == B256::one()) << "a constant that is not a bit";
      }
      if (const auto* c = n.get_if<AstNode::Cell>()) {
        EXPECT_FALSE(c->next_row) << "a next-row cell";
        EXPECT_LT(c->column, num_columns) << "a cell outside the columns";
      }
    }
    for (uint32_t r : ast.roots) {
      Root root;
      std::vector<uint8_t> seen(nodes_.size(), 0);
      collect(r, seen, root.nodes);
      std::sort(root.nodes.begin(), root.nodes.end());
      int64_t last = -1;
      for (uint32_t i : root.nodes)
        if (const auto* c = nodes_[i].get_if<AstNode::Cell>()) last = std::max<int64_t>(last, int64_t(c->column));
      root.top = r;
      // Roots over no column are checked before the first one.
      roots_at_[static_cast<size_t>(last + 1)].push_back(roots_.size());
      roots_.push_back(std::move(root));
    }
    values_.assign(nodes_.size(), 0);
  }

  // Whether the inputs extend to an assignment on which every root vanishes.
  bool satisfiable(const std::vector<uint8_t>& inputs) { return witness(inputs).has_value(); }

  std::optional<std::vector<uint8_t>> witness(const std::vector<uint8_t>& inputs) {
    EXPECT_EQ(inputs.size(), num_inputs_);
    assignment_ = inputs;
    assignment_.resize(static_cast<size_t>(num_columns_), 0);
    if (!roots_hold(0)) return std::nullopt;
    if (!search(0)) return std::nullopt;
    return assignment_;
  }

  // The value of every root, in root order, on a full assignment.
  std::vector<uint8_t> roots_on(const std::vector<uint8_t>& full) {
    assignment_ = full;
    std::vector<uint8_t> out;
    for (const Root& r : roots_) out.push_back(eval(r));
    return out;
  }

 private:
  struct Root {
    std::vector<uint32_t> nodes;  // the subtree, children first
    uint32_t top = 0;
  };

  void collect(uint32_t i, std::vector<uint8_t>& seen, std::vector<uint32_t>& out) {
    if (seen[i]) return;
    seen[i] = 1;
    out.push_back(i);
    nodes_[i].for_each_child([&](uint32_t c) { collect(c, seen, out); });
  }

  uint8_t eval(const Root& r) {
    for (uint32_t i : r.nodes) {
      const AstNode& n = nodes_[i];
      uint8_t v = 0;
      if (const auto* c = n.get_if<AstNode::Cell>()) v = assignment_[c->column];
      if (const auto* c = n.get_if<AstNode::Const>()) v = c->value.is_zero() ? 0 : 1;
      if (const auto* a = n.get_if<AstNode::Add>()) v = values_[a->a] ^ values_[a->b];
      if (const auto* m = n.get_if<AstNode::Mul>()) v = values_[m->a] & values_[m->b];
      if (const auto* s = n.get_if<AstNode::Sum>())
        for (uint32_t c : s->children) v ^= values_[c];
      if (const auto* s = n.get_if<AstNode::Scale>()) {
        EXPECT_TRUE(s->scalar.is_zero() || s->scalar == B256::one());
        v = s->scalar.is_zero() ? 0 : values_[s->child];
      }
      values_[i] = v;
    }
    return values_[r.top];
  }

  bool roots_hold(size_t level) {
    for (size_t r : roots_at_[level])
      if (eval(roots_[r]) != 0) return false;
    return true;
  }

  bool search(uint64_t k) {
    if (k == num_columns_) return true;
    const uint8_t given = assignment_[k];
    for (uint8_t v = 0; v < 2; ++v) {
      if (k < num_inputs_ && v != given) continue;
      assignment_[k] = v;
      if (roots_hold(static_cast<size_t>(k + 1)) && search(k + 1)) return true;
    }
    assignment_[k] = given;
    return false;
  }

  std::vector<AstNode> nodes_;
  uint64_t num_columns_;
  uint64_t num_inputs_;
  std::vector<Root> roots_;
  std::vector<std::vector<size_t>> roots_at_;  // by the level that completes them
  std::vector<uint8_t> values_;
  std::vector<uint8_t> assignment_;
};

}  // namespace morvat::test
