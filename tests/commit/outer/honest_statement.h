#pragma once

// An honest outer statement built from the statement's meaning alone: random
// true claims and pad entries, shipped values = true + pad, a random
// constraint arena whose Mul wires are its node values, helper slots of all
// three kinds with their wires from the helper relation's products, fixed
// checks, packings and next-row pairs that hold by construction, and each
// table's final value chosen so that its root relation holds. The claim
// section carries B8 and B32 narrow claims through the squaring chain; its
// second claim value closes the claim row. Labelled sums of one label add
// up to zero.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bus/helper_columns.h"
#include "commit/claim_chain.h"
#include "commit/one_time_pad.h"
#include "commit/outer/claim_statement.h"
#include "commit/outer/outer_statement.h"
#include "commit/outer/ring_switch.h"
#include "commit/outer/table_affine_rows.h"
#include "commit/outer/table_outer_part.h"
#include "field/b256_vector_ops.h"
#include "field/tower_basis.h"
#include "program/constraint_ast.h"
#include "tests/support/kernel_reference.h"

namespace morvat::test {

struct HonestStatement {
  OneTimePad pad;
  std::deque<ConstraintAst> asts;  // the parts point into it
  std::vector<TableOuterPart> tables;
  OuterStatement statement;
  std::vector<OuterWire> wires;  // every table's, then the chain's
  uint64_t product_count = 0;
  uint64_t scalar_count = 0;
  // The narrow claims' lane-mixing point (tower form) and group types.
  std::vector<B256> mixing;
  std::vector<ColumnType> group_types;

  B256 plain(uint64_t w) const { return w < pad.size() ? pad.entries()[w] : B256{}; }
  B256 product(uint64_t j, uint8_t slot) const {
    if (j >= wires.size()) return {};
    return slot == 0 ? wires[j].x : slot == 1 ? wires[j].y : wires[j].z;
  }
};

namespace honest {

inline B256 tau(uint64_t b) { return B256::from_b128(TOWER_TO_POLY[b]); }

struct TableSpec {
  bool helpers = true;  // three helper slots of the three kinds
  bool chain_sums = true;
};

// Pad entries are handed out in order: each table's claims, plane wires,
// LogUp sums and round wires, then the evaluation sumcheck's wires.
class Builder {
 public:
  explicit Builder(uint64_t seed) : rng_(seed) {}

  B256 rand() { return random_b256(rng_); }
  uint64_t below(uint64_t n) { return rng_() % n; }

  uint64_t reserve(uint64_t n) {
    const uint64_t at = cursor_;
    cursor_ += n;
    return at;
  }
  uint64_t cursor() const { return cursor_; }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  uint64_t cursor_ = 0;
};

// A random arena over `columns` columns (next-row reads of columns 0 and 2),
// with an unreachable Mul node, two roots and a repeated one.
inline ConstraintAst random_ast(Builder& b) {
  ConstraintAst ast;
  const uint32_t c0 = ast.push(AstNode::cell(0, false));
  const uint32_t c1 = ast.push(AstNode::cell(1, false));
  const uint32_t n0 = ast.push(AstNode::cell(0, true));
  const uint32_t c3 = ast.push(AstNode::cell(3, false));
  const uint32_t n2 = ast.push(AstNode::cell(2, true));
  const uint32_t k = ast.push(AstNode::constant(b.rand()));
  const uint32_t m0 = ast.push(AstNode::mul(c0, c1));
  const uint32_t dead = ast.push(AstNode::mul(c3, c3));
  (void)dead;
  const uint32_t s0 = ast.push(AstNode::scale(n0, b.rand()));
  const uint32_t a0 = ast.push(AstNode::add(m0, s0));
  const uint32_t m1 = ast.push(AstNode::mul(a0, n2));
  const uint32_t sum = ast.push(AstNode::sum({m1, k, c3, m0}));
  const uint32_t m2 = ast.push(AstNode::mul(sum, c1));
  const uint32_t empty = ast.push(AstNode::sum({}));
  const uint32_t a1 = ast.push(AstNode::add(m2, empty));
  ast.add_root(a1);
  ast.add_root(m1);
  ast.add_root(a1);
  return ast;
}

// The value of every node over the true claims.
inline std::vector<B256> node_values(const ConstraintAst& ast, const std::vector<B256>& y, uint64_t next_base,
                                     const std::vector<NextRowSlot>& next) {
  std::vector<B256> v(ast.nodes.size());
  for (size_t i = 0; i < ast.nodes.size(); ++i) {
    const AstNode& n = ast.nodes[i];
    if (const auto* c = n.get_if<AstNode::Cell>())
      v[i] = c->next_row ? y[next_base + *next[c->column]] : y[c->column];
    else if (const auto* k = n.get_if<AstNode::Const>())
      v[i] = tower_to_poly(k->value);
    else if (const auto* a = n.get_if<AstNode::Add>())
      v[i] = v[a->a] + v[a->b];
    else if (const auto* m = n.get_if<AstNode::Mul>())
      v[i] = v[m->a] * v[m->b];
    else if (const auto* s = n.get_if<AstNode::Scale>())
      v[i] = tower_to_poly(s->scalar) * v[s->child];
    else if (const auto* s = n.get_if<AstNode::Sum>())
      for (uint32_t ch : s->children) v[i] += v[ch];
  }
  return v;
}

inline EndpointAtPoint endpoint(Builder& b, std::optional<uint32_t> sel, std::optional<uint32_t> recv) {
  EndpointAtPoint e;
  e.constant = b.rand();
  e.column_terms = {{1, b.rand()}, {3, b.rand()}};
  e.selector = sel;
  e.recv_selector = recv;
  return e;
}

inline B256 affine_value(const EndpointAtPoint& e, const std::vector<B256>& y) {
  B256 v = e.constant;
  for (const auto& [c, k] : e.column_terms) v += k * y[c];
  return v;
}

inline B256 selector_value(const EndpointAtPoint& e, const std::vector<B256>& y) {
  return (e.selector ? y[*e.selector] : B256::one()) + (e.recv_selector ? y[*e.recv_selector] : B256::zero());
}

// A table of four columns and one mask column (so c = 4 + 1 + 2 slots + 1).
// Its plain wires come from the builder; its true claims are fixed here, the
// shipped ones once the pad exists (finish_table).
struct PendingTable {
  TableOuterPart part;
  std::vector<B256> y;  // true claims
  std::vector<OuterWire> wires;
  // The root relation's true value without the chain terms.
  B256 relation;
  std::vector<std::pair<uint32_t, B256>> sum_terms;  // chain terms on wires not yet drawn
};

inline PendingTable make_table(Builder& b, std::deque<ConstraintAst>& asts, const TableSpec& shape) {
  PendingTable t;
  TableOuterPart& p = t.part;
  TableProofShape& s = p.shape;
  s.num_columns = 4;
  s.mask_columns = 1;
  s.helper_groups = shape.helpers ? 3 : 0;
  s.helper_planes = 2;
  s.helper_lanes = shape.helpers ? 1 + 2 + 3 : 0;
  asts.push_back(random_ast(b));
  p.ast = &asts.back();
  s.mul_nodes = count_mul_nodes(*p.ast);
  const uint64_t c = table_claim_slot_count(s);
  s.extra_claims = 3;
  p.next_row_slots.assign(c, std::nullopt);
  p.next_row_slots[0] = 0;
  p.next_row_slots[2] = 1;
  p.next_row_slots[4] = 2;  // the mask column, read at the next row with zero knowledge

  std::vector<B256>& y = t.y;
  y.resize(c + s.extra_claims);
  for (B256& v : y) v = b.rand();
  // Packings: y3 = y0 + e1 y1 + e2 y2, y2 = y0 (and at the next row).
  y[2] = y[0];
  y[c + 1] = y[c + 0];
  y[3] = y[0] + tau(1) * y[1] + tau(2) * y[2];
  const std::vector<PackingEntry> packing = {{3, 0, 3}, {2, 0, 1}};
  Result<ClaimLayout> layout = claim_layout(s, y.size(), p.next_row_slots, packing, 1);
  p.packing = layout->packing;
  p.next_row_pairs = layout->next_row_pairs;

  p.column_base = static_cast<uint32_t>(b.reserve(y.size()));
  p.eq_at_point = b.rand();
  p.alpha = b.rand();
  p.plane_basis = {plane_basis(0), plane_basis(1)};
  p.fixed_checks = {{p.column_base + 1, 1, y[1]}, {p.column_base + 3, 3, y[3]}};
  p.boundary_checks = {{b.rand(), 2, b.rand()}, {b.rand(), 0, b.rand()}};

  // Mul wires in arena order of the reachable nodes.
  const std::vector<B256> v = node_values(*p.ast, y, c, p.next_row_slots);
  const std::vector<uint8_t> used = ast_used_node_mask(*p.ast);
  for (size_t i = 0; i < p.ast->nodes.size(); ++i)
    if (used[i])
      if (const auto* m = p.ast->nodes[i].get_if<AstNode::Mul>()) t.wires.push_back({v[m->a], v[m->b], v[i]});

  // The root relation's true value: roots, boundaries, pairs, helper slots.
  B256 power = B256::one();
  for (uint32_t r : p.ast->roots) {
    t.relation += p.eq_at_point * power * v[r];
    power *= p.alpha;
  }
  for (const BoundaryCheck& bc : p.boundary_checks) {
    t.relation += power * bc.weight * (y[bc.column] + bc.value);
    power *= p.alpha;
  }
  for (const auto& [x, z] : p.next_row_pairs) {
    t.relation += power * (y[x] + y[z]);
    power *= p.alpha;
  }
  if (shape.helpers) {
    const uint64_t plane_base = b.reserve(s.helper_groups * s.helper_planes);
    const uint64_t sum_base = b.reserve(s.helper_groups);
    uint64_t aux = s.mul_nodes;
    for (uint64_t k = 0; k < 3; ++k) {
      BusSlotRecord slot;
      slot.first = endpoint(b, k == 1 ? std::nullopt : std::optional<uint32_t>(0), std::nullopt);
      if (k >= 1) slot.second = endpoint(b, k == 2 ? std::optional<uint32_t>(2) : std::nullopt,
                                         k == 2 ? std::optional<uint32_t>(1) : std::nullopt);
      slot.lookup_factor = b.rand();
      slot.first_aux_wire = static_cast<uint32_t>(aux);
      B256 h;
      for (uint64_t l = 0; l < 2; ++l) {
        const uint64_t e = 4 + 1 + 2 * k + l;  // the slot's plane claim
        slot.plane_wires.push_back(static_cast<uint32_t>(plane_base + 2 * k + l));
        slot.plane_values.push_back(y[e]);  // the pad entry is added in finish_table
        h += p.plane_basis[l] * y[e];
      }
      const B256 da = affine_value(slot.first, y), ma = selector_value(slot.first, y);
      t.wires.push_back({h, da, h * da});
      B256 yf = h * da + ma;
      if (slot.second) {
        const B256 db = affine_value(*slot.second, y);
        t.wires.push_back({h * da + ma, db, (h * da + ma) * db});
        if (slot.second->selector || slot.second->recv_selector) {
          const B256 mb = selector_value(*slot.second, y);
          t.wires.push_back({mb, da, mb * da});
          yf = (h * da + ma) * db + mb * da;
        } else {
          yf = (h * da + ma) * db + da;
        }
      }
      const B256 ck = power, dk = power * p.alpha;
      t.relation += p.eq_at_point * ck * yf + dk * slot.lookup_factor * h;
      power *= p.alpha * p.alpha;
      aux += k == 0 ? 1 : k == 1 ? 2 : 3;
      p.labelled_sums.push_back({k == 1 ? std::nullopt : std::optional<std::string>("bus.a"),
                                 static_cast<uint32_t>(sum_base + k), b.rand()});
      p.bus_slots.push_back(std::move(slot));
      if (shape.chain_sums) t.sum_terms.push_back({static_cast<uint32_t>(sum_base + k), b.rand()});
    }
  }
  // Round wires of the table's sumcheck.
  const uint64_t rounds = b.reserve(5);
  for (uint32_t i = 0; i < 5; ++i) t.sum_terms.push_back({static_cast<uint32_t>(rounds + i), b.rand()});
  return t;
}

// Shipped values, plane values and the final value once the pad is known.
inline void finish_table(PendingTable& t, const OneTimePad& pad) {
  TableOuterPart& p = t.part;
  const auto e = pad.entries();
  p.claimed_values.resize(t.y.size());
  for (size_t i = 0; i < t.y.size(); ++i) p.claimed_values[i] = t.y[i] + e[p.column_base + i];
  for (BusSlotRecord& slot : p.bus_slots)
    for (size_t l = 0; l < slot.plane_values.size(); ++l) slot.plane_values[l] += e[slot.plane_wires[l]];
  B256 chain;
  for (const auto& [w, coefficient] : t.sum_terms) {
    p.chain_terms.push_back({0, 0, w, coefficient});
    chain += coefficient * e[w];
  }
  p.final_value = t.relation + chain;
}

// The whole statement: two tables (the second without helpers), labels
// closed to zero, the claim section with B8 and B32 claims and the chain.
inline HonestStatement build(uint64_t seed, bool second_table = true, bool chain = true, uint32_t narrow_terms = 25) {
  Builder b(seed);
  HonestStatement out;
  std::vector<PendingTable> pending;
  pending.push_back(make_table(b, out.asts, {}));
  if (second_table) pending.push_back(make_table(b, out.asts, {false, false}));
  const uint64_t eval_rounds = b.reserve(2 * 4);
  out.scalar_count = b.cursor();
  std::array<uint8_t, 32> key;
  for (auto& x : key) x = static_cast<uint8_t>(b.below(256));
  out.pad = OneTimePad::expand(key, out.scalar_count);
  const auto e = out.pad.entries();
  for (PendingTable& t : pending) finish_table(t, out.pad);

  // Sums of one label add up to zero: the last entry of each closes it.
  std::map<std::optional<std::string>, LabelledSum*> last;
  std::map<std::optional<std::string>, B256> total;
  for (PendingTable& t : pending)
    for (LabelledSum& s : t.part.labelled_sums) {
      last[s.label] = &s;
      total[s.label] += s.value + e[s.wire];
    }
  for (auto& [label, s] : last) s->value += total[label];

  uint32_t products = 0;
  for (PendingTable& t : pending) {
    out.wires.insert(out.wires.end(), t.wires.begin(), t.wires.end());
    products += static_cast<uint32_t>(t.wires.size());
    out.tables.push_back(std::move(t.part));
  }

  // The claim section: B128 terms on some claims, narrow ones in two groups.
  ClaimStatement& cs = out.statement.claim;
  cs.chain_base = products;
  const uint32_t base = out.tables[0].column_base;
  for (uint32_t i = 0; i < 4; ++i) cs.claim_terms.push_back({0, 0, base + i, b.rand()});
  if (chain) {
    cs.linearized_tables = std::move(build_linearized_tables()).value();
    out.mixing.resize(8);
    for (B256& x : out.mixing) x = b.rand();
    if (narrow_terms != 0) out.group_types = {ColumnType::B8, ColumnType::B32};
    std::vector<std::vector<B256>> groups;
    for (ColumnType type : out.group_types) {
      const std::vector<B256> m = std::move(lane_map_coefficients(cs.linearized_tables, lane_weights(type, out.mixing),
                                                                  field_bits(type)))
                                      .value();
      cs.first_coefficients.push_back(m[0]);
      groups.push_back(coefficient_group(cs.linearized_tables, m));
    }
    cs.coefficient_groups = std::move(groups);
    for (uint32_t i = 0; i < narrow_terms; ++i) cs.linearized_terms.push_back({b.rand(), base + 4 + i % 5, i % 5 == 0 ? 1u : 0u});
    for (const LinearizedTerm& t : cs.linearized_terms)
      cs.claim_terms.push_back({0, 0, t.wire, t.value * cs.first_coefficients[t.group]});
    cs.claim_terms.push_back({1, 2, cs.chain_base, B256::one()});
    Result<WipingVector<OuterWire>> ring = prove_ring_switch(out.statement, &out.pad);
    out.wires.insert(out.wires.end(), ring->begin(), ring->end());
    products += 255;
  }
  std::vector<B256> challenges(4);
  for (B256& r : challenges) r = b.rand();
  cs.claim_terms = chain_terms(cs.claim_terms, round_records(challenges, 2, static_cast<uint32_t>(eval_rounds)));
  out.product_count = products;

  out.statement.claim_values[0] = b.rand();
  B256 row = out.statement.claim_values[0];
  for (const WireTerm& t : cs.claim_terms)
    row += t.coefficient * (t.kind == 0 ? out.plain(t.index) : out.product(t.index, t.slot));
  out.statement.claim_values[1] = row;
  return out;
}

}  // namespace honest
}  // namespace morvat::test
