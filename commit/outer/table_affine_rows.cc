/*
 * Counts the affine rows of the tables and adds one table's rows to a linear batch, each row times
 * its own scale. A row is a sum of wires, claimed values and a constant that must be zero, which
 * in a binary field states an equality. The rows of the constraint tree are not built one by one:
 * a single backward pass over the nodes pushes weights from the roots to the cells. The helper
 * slots, fixed columns, helper planes and packings follow as explicit rows, in the order that
 * numbers them.
 */
#include "commit/outer/table_affine_rows.h"

#include <algorithm>

#include "field/b256_vector_ops.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"

namespace morvat {
namespace {

constexpr uint8_t kSlotX = 0, kSlotY = 1, kSlotZ = 2;

// The product number is relative to the table. add_row is given product_base beside the row,
// whereas the backward pass adds product_base itself.
WireTerm product_term(uint32_t product, uint8_t slot) { return {1, slot, product, B256::one()}; }

// The claim index of the table's helper plane (slot b, lane l).
uint64_t plane_claim(const TableProofShape& s, uint64_t b, uint64_t l) {
  // With 10 columns, 2 mask columns, bit-plane claims and 2 planes per slot, slot 1 lane 1 is
  // claim 10 + 2 + 128 + 2 + 1 = 143.
  return s.num_columns + s.mask_columns + (s.mask_columns != 0 && s.bit_plane_claims ? 128 : 0) +
         b * s.helper_planes + l;
}

// A row past the table's count faults even where the span reaches further.
const B256& scale_at(std::span<const B256> scales, uint64_t rows, uint64_t r) {
  if (r >= rows || r >= scales.size()) internal_fault("table affine rows: a row past the table's scales");
  return scales[r];
}

}  // namespace

// Sums with the same label meet in one list even when they come from different tables;
// count_affine_rows counts one row per label.
LabelledSumGroups group_labelled_sums(std::span<const TableOuterPart> tables) {
  LabelledSumGroups out;
  for (const TableOuterPart& t : tables)
    for (const LabelledSum& s : t.labelled_sums) out[s.label].emplace_back(s.wire, s.value);
  return out;
}

uint64_t table_product_count(const TableOuterPart& t) { return t.shape.helper_lanes + t.shape.mul_nodes; }

// Two rows per product tie its x and y to what they stand for, and the 1 is the root relation. The
// total must match the row numbers table_affine_rows uses, or scales go to the wrong rows.
uint64_t table_row_count(const TableOuterPart& t) {
  return 2 * table_product_count(t) + 1 + t.fixed_checks.size() + t.shape.helper_groups * t.shape.helper_planes +
         t.packing.size();
}

Result<uint64_t> count_affine_rows(std::span<const TableOuterPart> tables, bool chain, uint64_t product_count) {
  // The chain adds two rows for each of its 255 squarings to the one row present in either case: 1
  // + 510 = 511.
  uint64_t products = chain ? 255 : 0, rows = chain ? 511 : 1;
  for (const TableOuterPart& t : tables) {
    products += table_product_count(t);
    rows += table_row_count(t);
  }
  if (products != product_count) return ProverError::protocol("outer", "table wire counts do not sum to the statement");
  return rows + group_labelled_sums(tables).size();
}

// A claimed value is hidden by its pad entry, so the real value is the claimed value plus wire
// base + claim. Both therefore enter with the same coefficient.
AffineRow cell_row(uint32_t base, uint32_t claim, const B256& coefficient) {
  AffineRow row;
  row.wires.push_back({0, 0, base + claim, coefficient});
  row.values.push_back({claim, coefficient});
  return row;
}

// An absent first selector counts as the constant one; the receive selector is added on top, since
// plus and minus agree here.
AffineRow selector_terms(const EndpointAtPoint& e, uint32_t base) {
  AffineRow row;
  if (e.selector)
    row = cell_row(base, *e.selector, B256::one());
  else
    row.constant = B256::one();
  if (e.recv_selector) row = AffineRow::add(row, cell_row(base, *e.recv_selector, B256::one()));
  return row;
}

AffineRow endpoint_row(const EndpointAtPoint& e, uint32_t base) {
  AffineRow row;
  row.constant = e.constant;
  for (const auto& [column, coefficient] : e.column_terms) {
    row.wires.push_back({0, 0, base + column, coefficient});
    row.values.push_back({column, coefficient});
  }
  return row;
}

// Recombines the helper value H from its hidden plane values and the pad wires that hide them.
AffineRow helper_plane_row(const BusSlotRecord& slot, std::span<const B256, 2> basis) {
  AffineRow row;
  const size_t n = std::min<size_t>({basis.size(), slot.plane_wires.size(), slot.plane_values.size()});
  for (size_t i = 0; i < n; ++i) {
    row.constant += basis[i] * slot.plane_values[i];
    row.wires.push_back({0, 0, slot.plane_wires[i], basis[i]});
  }
  return row;
}

Status table_affine_rows(LinearBatch& batch, AffineScratch& scratch, const TableOuterPart& t,
                         std::span<const B256> scales, uint64_t rows, uint64_t product_base) {
  if (t.ast == nullptr) internal_fault("table affine rows: a part without its constraints");
  const ConstraintAst& ast = *t.ast;
  const uint64_t mul_nodes = t.shape.mul_nodes;
  const uint32_t base = t.column_base;
  const uint64_t next_base = table_claim_slot_count(t.shape);
  const size_t n = ast.nodes.size();
  // The scratch may hold an earlier table's weights, so both arrays start afresh.
  scratch.marks.assign(n, 0);
  scratch.weights.assign(n, B256::zero());
  auto plain = [&](uint64_t claim) { return var_location(0, 0, base + claim); };
  auto product = [&](uint64_t j, uint8_t slot) { return var_location(1, slot, product_base + j); };
  auto claimed = [&](uint64_t i) -> const B256& {
    check_index(i, t.claimed_values.size());
    return t.claimed_values[i];
  };
  auto push = [&](uint32_t child, const B256& w) {
    check_index(child, n);
    scratch.marks[child] = 1;
    scratch.weights[child] += w;
  };

  // Root i weighs eq alpha^i in the root relation.
  const B256& root_scale = scale_at(scales, rows, 2 * mul_nodes);
  const B256 eq_scale = t.eq_at_point * root_scale;
  B256 power = B256::one();
  for (uint32_t root : ast.roots) {
    push(root, eq_scale * power);
    power *= t.alpha;
  }

  // Children precede their node, so a node's weight is final when it is met.
  uint64_t unassigned = mul_nodes;
  for (size_t i = n; i-- > 0;) {
    // The mark decides, not the weight: an Add of a node to itself pushes w twice, which cancels
    // to zero, yet a Mul skipped for that would shift the product numbers of the Mul nodes before
    // it.
    if (!scratch.marks[i]) continue;
    const B256 w = scratch.weights[i];
    const AstNode& node = ast.nodes[i];
    switch (node.tag()) {
      case AstNode::Tag::Cell: {
        const auto& c = node.get<AstNode::Cell>();
        uint64_t claim = c.column;
        if (c.next_row) {
          if (c.column >= t.next_row_slots.size() || !t.next_row_slots[c.column])
            return ProverError::protocol("outer", "AST reads a next-row cell its table ships no claim for");
          // Next-row claims are numbered after all claim slots, so next-row slot 2 is claim
          // next_base + 2.
          claim = next_base + *t.next_row_slots[c.column];
        }
        batch.add_weight(plain(claim), w);
        batch.add_constant(w * claimed(claim));
        break;
      }
      case AstNode::Tag::Const:
        batch.add_constant(b256_mul_basis_changed(node.get<AstNode::Const>().value, w));
        break;
      case AstNode::Tag::Add: {
        const auto& a = node.get<AstNode::Add>();
        push(a.a, w);
        push(a.b, w);
        break;
      }
      case AstNode::Tag::Mul: {
        if (unassigned == 0) return ProverError::protocol("outer", "table shape undercounts the AST's Mul nodes");
        // Numbers are handed out from the top: of three reached Mul nodes, the last gets product 2
        // with rows 4 and 5, the first product 0 with rows 0 and 1.
        const uint64_t j = --unassigned;
        const auto& m = node.get<AstNode::Mul>();
        const B256& sx = scale_at(scales, rows, 2 * j);
        const B256& sy = scale_at(scales, rows, 2 * j + 1);
        batch.add_weight(product(j, kSlotX), sx);
        batch.add_weight(product(j, kSlotY), sy);
        batch.add_weight(product(j, kSlotZ), w);
        // The z wire takes over the node's weight w, so the children receive only the scales of
        // the rows that equate them with x and y.
        push(m.a, sx);
        push(m.b, sy);
        break;
      }
      case AstNode::Tag::Scale: {
        const auto& s = node.get<AstNode::Scale>();
        push(s.child, b256_mul_basis_changed(s.scalar, w));
        break;
      }
      case AstNode::Tag::Sum:
        for (uint32_t child : node.get<AstNode::Sum>().children) push(child, w);
        break;
    }
  }
  if (unassigned != 0) return ProverError::protocol("outer", "table shape overcounts the AST's Mul nodes");

  // The root relation: the final value is the roots (above), the boundary
  // checks, the zero-knowledge pairs and the helper slots, each weighed by
  // the next power of alpha, plus the chain of the table's rounds.
  AffineRow relation;
  relation.constant = t.final_value;
  relation.wires = t.chain_terms;
  // The roots used up the lower powers: after three roots, p starts at alpha^3.
  B256 p = power;
  for (const BoundaryCheck& b : t.boundary_checks) {
    const B256 c = p * b.weight;
    relation = AffineRow::add(relation, cell_row(base, b.column, c));
    relation.constant += c * b.value;
    p *= t.alpha;
  }
  for (const auto& [a, b] : t.next_row_pairs) {
    relation = AffineRow::add(AffineRow::add(relation, cell_row(base, a, p)), cell_row(base, b, p));
    p *= t.alpha;
  }
  const B256 alpha_sq = B256::square(t.alpha);
  uint64_t r = 2 * mul_nodes + 1;
  B256 c = p;
  for (const BusSlotRecord& slot : t.bus_slots) {
    // Each slot takes two powers of alpha, c for its endpoint relation and d for its lookup term.
    const B256 d = c * t.alpha;
    const uint32_t a = slot.first_aux_wire;
    const AffineRow h = helper_plane_row(slot, t.plane_basis);
    const AffineRow ea = endpoint_row(slot.first, base);
    AffineRow y = selector_terms(slot.first, base);
    y.wires.push_back(product_term(a, kSlotZ));
    AffineRow yf = y;
    const bool third = slot.second && (slot.second->selector || slot.second->recv_selector);
    if (slot.second) {
      // For one endpoint the relation is s_A + H A = 0. For two it is H A B + s_A B + s_B A = 0:
      // z_(a+1) supplies the first two terms and z_(a+2) the last. When B has no selector, s_B is
      // one, so A itself stands in and no third product is spent.
      yf = third ? AffineRow{} : ea;
      yf.wires.push_back(product_term(a + 1, kSlotZ));
      if (third) yf.wires.push_back(product_term(a + 2, kSlotZ));
    }
    relation = AffineRow::add(relation, AffineRow::scaled(yf, t.eq_at_point * c));
    relation = AffineRow::add(relation, AffineRow::scaled(h, d * slot.lookup_factor));

    // z_a = H A; z_(a+1) = Y B; z_(a+2) = (selector of B) A.
    batch.add_row(AffineRow::with_product_term(h, a, kSlotX), scale_at(scales, rows, r), t.claimed_values,
                  product_base);
    batch.add_row(AffineRow::with_product_term(ea, a, kSlotY), scale_at(scales, rows, r + 1), t.claimed_values,
                  product_base);
    r += 2;
    if (slot.second) {
      const AffineRow eb = endpoint_row(*slot.second, base);
      batch.add_row(AffineRow::with_product_term(y, a + 1, kSlotX), scale_at(scales, rows, r), t.claimed_values,
                    product_base);
      batch.add_row(AffineRow::with_product_term(eb, a + 1, kSlotY), scale_at(scales, rows, r + 1),
                    t.claimed_values, product_base);
      r += 2;
      if (third) {
        batch.add_row(AffineRow::with_product_term(selector_terms(*slot.second, base), a + 2, kSlotX),
                      scale_at(scales, rows, r), t.claimed_values, product_base);
        batch.add_row(AffineRow::with_product_term(ea, a + 2, kSlotY), scale_at(scales, rows, r + 1),
                      t.claimed_values, product_base);
        r += 2;
      }
    }
    c *= alpha_sq;
  }
  // The roots' weights already carry root_scale, so this must use the same scale for both halves
  // to form one row.
  batch.add_row(relation, root_scale, t.claimed_values, product_base);

  for (const FixedColumnCheck& f : t.fixed_checks) {
    AffineRow row;
    row.constant = f.value;
    // The wire comes from the check itself, not from base + column, so cell_row does not fit.
    row.wires.push_back({0, 0, f.global_column, B256::one()});
    row.values.push_back({f.column, B256::one()});
    batch.add_row(row, scale_at(scales, rows, r++), t.claimed_values, product_base);
  }
  for (uint64_t b = 0; b < t.shape.helper_groups; ++b) {
    check_index(b, t.bus_slots.size());
    const BusSlotRecord& slot = t.bus_slots[b];
    for (uint64_t l = 0; l < t.shape.helper_planes; ++l) {
      check_index(l, slot.plane_wires.size());
      check_index(l, slot.plane_values.size());
      const uint32_t e = static_cast<uint32_t>(plane_claim(t.shape, b, l));
      // Equates two hidden copies of one plane, the table's claim e and the slot's plane value,
      // each with its own pad wire.
      AffineRow row = cell_row(base, e, B256::one());
      row.constant = slot.plane_values[l];
      row.wires.push_back({0, 0, slot.plane_wires[l], B256::one()});
      batch.add_row(row, scale_at(scales, rows, r++), t.claimed_values, product_base);
    }
  }
  for (const PackingEntry& e : t.packing) {
    AffineRow row = cell_row(base, static_cast<uint32_t>(e.packed_slot), B256::one());
    if (e.bit_count > 128) internal_fault("packing entry of more than 128 bits");
    for (uint64_t i = 0; i < e.bit_count; ++i) {
      const uint32_t bit = static_cast<uint32_t>(e.first_bit_slot + i);
      // The packed element is the sum of its bits times the basis elements; a first slot of 40 and
      // 3 bits read claims 40, 41 and 42 with basis elements 0, 1 and 2.
      const B256 ei = B256::from_b128(TOWER_TO_POLY[i]);
      row.wires.push_back({0, 0, base + bit, ei});
      row.values.push_back({bit, ei});
    }
    batch.add_row(row, scale_at(scales, rows, r++), t.claimed_values, product_base);
  }
  return {};
}

}  // namespace morvat
