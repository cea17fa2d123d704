/*
 * Builds and inspects an arena of expression nodes that refer to each other by index. Because a
 * child has a lower index than its parent, degrees are settled in one forward pass and
 * reachability in one backward pass, without recursion. check_arena reports a broken order as an
 * error, while the later passes treat an index they cannot use as an internal fault. The cell scan
 * follows no indices and looks at the nodes one by one.
 */
#include "program/constraint_ast.h"

#include <algorithm>
#include <limits>

#include "platform/internal_fault.h"
#include "platform/result.h"

namespace morvat {

uint32_t ConstraintAst::push(AstNode node) {
  // Testing before the append makes 2^32 - 2 the largest index handed out, so the narrowing below
  // loses nothing.
  if (nodes.size() >= std::numeric_limits<uint32_t>::max()) internal_fault("ConstraintAst: node arena is full");
  nodes.push_back(std::move(node));
  return static_cast<uint32_t>(nodes.size() - 1);
}

uint32_t ConstraintAst::intern_cell(uint64_t column, bool next_row) {
  const CellKey key{column, next_row};
  // The map knows only cells added through here; a Cell appended by push directly is not found and
  // gets a second node.
  if (auto it = cell_map.find(key); it != cell_map.end()) return it->second;
  const uint32_t index = push(AstNode::cell(column, next_row));
  cell_map.emplace(key, index);
  return index;
}

void ConstraintAst::add_root(uint32_t node, std::optional<std::string> label) {
  // Both lists grow together, so a label sits at its root's position. The node index is not tested
  // until check_arena.
  roots.push_back(node);
  labels.push_back(std::move(label));
}

Status ConstraintAst::check_arena() const {
  for (size_t i = 0; i < nodes.size(); ++i) {
    bool ok = true;
    // The lambda cannot leave the outer function, so it gathers the verdict in ok. The strict
    // comparison also refuses a node that names itself, and node 0 can have no child.
    nodes[i].for_each_child([&](uint32_t c) { ok = ok && c < i; });
    if (!ok) return ProverError::protocol("constraint_ast", "child does not precede its node");
  }
  for (uint32_t r : roots)
    if (r >= nodes.size()) return ProverError::protocol("constraint_ast", "root outside the arena");
  return {};
}

uint64_t ConstraintAst::degree() const {
  if (nodes.empty()) return 0;
  std::vector<uint64_t> deg(nodes.size(), 0);
  for (size_t i = 0; i < nodes.size(); ++i) {
    const AstNode& n = nodes[i];
    auto child = [&](uint32_t c) -> uint64_t {
      // A child at or after i would still hold the initial 0 and lower the degree unnoticed.
      if (c >= i) internal_fault("ConstraintAst::degree: child does not precede its node");
      return deg[c];
    };
    uint64_t d = 0;
    switch (n.tag()) {
      case AstNode::Tag::Cell:
        d = 1;
        break;
      case AstNode::Tag::Const:
        d = 0;
        break;
      case AstNode::Tag::Add: {
        const auto& a = n.get<AstNode::Add>();
        d = std::max(child(a.a), child(a.b));
        break;
      }
      case AstNode::Tag::Mul: {
        const auto& m = n.get<AstNode::Mul>();
        // Saturates: a chain of squarings must not wrap past the degree bound.
        const uint64_t x = child(m.a), y = child(m.b);
        // Comparing with the remaining room avoids the wrap: squaring a cell 63 times gives 2^63,
        // and one more squaring stops at 2^64 - 1.
        d = x > UINT64_MAX - y ? UINT64_MAX : x + y;
        break;
      }
      case AstNode::Tag::Scale:
        d = child(n.get<AstNode::Scale>().child);
        break;
      case AstNode::Tag::Sum:
        // An empty Sum keeps degree 0.
        for (uint32_t c : n.get<AstNode::Sum>().children) d = std::max(d, child(c));
        break;
    }
    deg[i] = d;
  }
  uint64_t result = 0;
  // Nodes that no root reaches do not raise the result, however high their degree.
  for (uint32_t r : roots) {
    check_index(r, deg.size());
    result = std::max(result, deg[r]);
  }
  return result;
}

std::vector<uint8_t> ast_used_node_mask(const ConstraintAst& ast) {
  std::vector<uint8_t> mask(ast.nodes.size(), 0);
  for (uint32_t r : ast.roots) {
    check_index(r, mask.size());
    mask[r] = 1;
  }
  // Children precede their node, so one backward pass reaches every
  // descendant of a marked node.
  for (size_t i = ast.nodes.size(); i-- > 0;) {
    // The mark of node i is final by now, since only nodes with higher indices can set it.
    if (!mask[i]) continue;
    ast.nodes[i].for_each_child([&](uint32_t c) {
      check_index(c, mask.size());
      mask[c] = 1;
    });
  }
  return mask;
}

// The mask holds one byte per node, so a Mul shared by several parents counts once.
uint64_t count_mul_nodes(const ConstraintAst& ast) {
  const std::vector<uint8_t> mask = ast_used_node_mask(ast);
  uint64_t count = 0;
  for (size_t i = 0; i < mask.size(); ++i)
    if (mask[i] && ast.nodes[i].is<AstNode::Mul>()) ++count;
  return count;
}

bool fits_in_byte(const B256& tower_value) {
  // The shift drops byte 0, so 0xff passes and 0x100 does not.
  return (tower_value.c0.lo >> 8) == 0 && tower_value.c0.hi == 0 && tower_value.c1.lo == 0 && tower_value.c1.hi == 0;
}

Result<std::vector<uint8_t>> mark_ast_cells(std::span<const AstNode> nodes, uint64_t width) {
  std::vector<uint8_t> marks(static_cast<size_t>(width), 0);
  for (const AstNode& n : nodes) {
    const auto* c = n.get_if<AstNode::Cell>();
    if (c == nullptr) continue;
    if (c->column >= width) return ProverError::protocol("air", "AST cell outside the virtual columns");
    // The OR keeps a mark once set, whatever order the reads come in. A column read only at the
    // current row stays 0, just like one that is not read.
    marks[static_cast<size_t>(c->column)] |= c->next_row ? 1 : 0;
  }
  return marks;
}

}  // namespace morvat
