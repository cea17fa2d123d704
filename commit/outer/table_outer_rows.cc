/*
 * Computes the multiplication triples (left, right, product) of one table from its claims.
 * node_values evaluates the whole AST once, then build_table_outer_rows emits a triple per used
 * Mul node in arena order and after those one to three per helper slot. That order is a contract
 * with helper_slot_parts, which numbers the auxiliary products the same way from mul_nodes on.
 * Claims are used as they come and therefore must already be in polynomial form, while AST
 * constants and bus challenges are converted here.
 */
#include "commit/outer/table_outer_rows.h"

#include "bus/bus_at_point.h"
#include "bus/helper_columns.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"

namespace morvat {
namespace {

// gamma + the endpoint's key at the point.
B256 denominator(const EndpointAtPoint& e, std::span<const B256> claims) {
  B256 d = e.constant;
  for (const auto& [column, coefficient] : e.column_terms) {
    check_index(column, claims.size());
    d += coefficient * claims[column];
  }
  return d;
}

// (selector, or 1 without one) + (receive selector, or 0).
B256 multiplicity(const EndpointAtPoint& e, std::span<const B256> claims) {
  B256 m = B256::one();
  if (e.selector) {
    check_index(*e.selector, claims.size());
    m = claims[*e.selector];
  }
  // The sum is taken in characteristic two: without a selector, a receive selector of one gives 1
  // + 1 = 0.
  if (e.recv_selector) {
    check_index(*e.recv_selector, claims.size());
    m += claims[*e.recv_selector];
  }
  return m;
}

// The value of every node, in arena order; the arena lists children first.
WipingVector<B256> node_values(const ConstraintAst& ast, std::span<const B256> claims,
                               std::span<const B256> next_claims) {
  WipingVector<B256> v(ast.nodes.size());
  // One forward pass suffices only if both operands are already filled in, so a child at or after
  // its own node is a fault and not a read of an unset value.
  auto at = [&](uint32_t child, size_t node) -> const B256& {
    if (child >= node) internal_fault("build_table_outer_rows: a child that does not precede its node");
    return v[child];
  };
  for (size_t i = 0; i < ast.nodes.size(); ++i) {
    const AstNode& n = ast.nodes[i];
    switch (n.tag()) {
      case AstNode::Tag::Cell: {
        const auto& c = *n.get_if<AstNode::Cell>();
        // The flag picks the list, and the column is then checked against that list's own length,
        // so a next-row cell without a claim is caught.
        const std::span<const B256> list = c.next_row ? next_claims : claims;
        check_index(c.column, list.size());
        v[i] = list[c.column];
        break;
      }
      case AstNode::Tag::Const:
        v[i] = tower_to_poly(n.get_if<AstNode::Const>()->value);
        break;
      case AstNode::Tag::Add: {
        const auto& a = *n.get_if<AstNode::Add>();
        v[i] = at(a.a, i) + at(a.b, i);
        break;
      }
      case AstNode::Tag::Mul: {
        const auto& m = *n.get_if<AstNode::Mul>();
        v[i] = at(m.a, i) * at(m.b, i);
        break;
      }
      case AstNode::Tag::Scale: {
        const auto& s = *n.get_if<AstNode::Scale>();
        v[i] = tower_to_poly(s.scalar) * at(s.child, i);
        break;
      }
      case AstNode::Tag::Sum: {
        // Starting from zero gives a Sum node without children the value zero.
        B256 sum = B256::zero();
        for (uint32_t c : n.get_if<AstNode::Sum>()->children) sum += at(c, i);
        v[i] = sum;
        break;
      }
    }
  }
  return v;
}

}  // namespace

Result<WipingVector<OuterWire>> build_table_outer_rows(const ConstraintAst& ast,
                                                       std::span<const PermutationCheck> endpoints,
                                                       std::span<const HelperSlot> slots,
                                                       std::span<const std::optional<RankClock>> rank_clocks,
                                                       std::span<const B256> claims,
                                                       std::span<const B256> next_claims,
                                                       std::span<const B256> plane_claims, const BusChallenges& bus,
                                                       const SkipWeights& point) {
  // Every slot reads exactly two plane claims, at 2j and 2j + 1.
  if (plane_claims.size() != 2 * slots.size()) return ProverError::protocol("outer", "lp07");
  const B256 gamma = tower_to_poly(bus.gamma);
  const B256 beta = tower_to_poly(bus.beta);

  const WipingVector<B256> values = node_values(ast, claims, next_claims);
  const std::vector<uint8_t> used = ast_used_node_mask(ast);
  WipingVector<OuterWire> wires;
  for (size_t i = 0; i < ast.nodes.size(); ++i) {
    const auto* m = ast.nodes[i].get_if<AstNode::Mul>();
    // Unused Mul nodes were evaluated above but get no triple, so a triple's index counts used Mul
    // nodes only and is not the arena index.
    if (m == nullptr || used[i] == 0) continue;
    wires.push_back({values[m->a], values[m->b], values[i]});
  }
  if (slots.empty()) return wires;

  const B256 e0 = plane_basis(0);
  const B256 e1 = plane_basis(1);
  const uint64_t columns = claims.size();
  auto endpoint_at = [&](uint64_t index) -> Result<EndpointAtPoint> {
    check_index(index, endpoints.size());
    return eval_bus_endpoints_at(index, endpoints[index], columns, gamma, beta, point, rank_clocks);
  };
  for (size_t j = 0; j < slots.size(); ++j) {
    const HelperSlot& slot = slots[j];
    // The helper value is put together from its two planes; slot 3 reads plane claims 6 and 7.
    const B256 h = plane_claims[2 * j] * e0 + plane_claims[2 * j + 1] * e1;
    Result<EndpointAtPoint> a = endpoint_at(slot.first);
    if (!a) return std::move(a).error();
    const B256 d_a = denominator(*a, claims);
    const B256 m_a = multiplicity(*a, claims);
    // Kept in a variable because a paired slot builds its second product on it.
    const B256 hd = h * d_a;
    wires.push_back({h, d_a, hd});
    if (slot.paired == 0) continue;
    Result<EndpointAtPoint> b = endpoint_at(slot.second);
    if (!b) return std::move(b).error();
    const B256 d_b = denominator(*b, claims);
    // For h = m_a / d_a + m_b / d_b, multiplying by d_a and adding m_a leaves m_b * d_a / d_b. So
    // x * d_b equals m_b * d_a, and two-factor products are enough to express the relation.
    const B256 x = hd + m_a;
    wires.push_back({x, d_b, x * d_b});
    // Without selectors m_b is one and m_b * d_a is just d_a, which is linear in the claims and
    // needs no triple.
    if (b->selector || b->recv_selector) {
      const B256 m_b = multiplicity(*b, claims);
      wires.push_back({m_b, d_a, m_b * d_a});
    }
  }
  return wires;
}

}  // namespace morvat
