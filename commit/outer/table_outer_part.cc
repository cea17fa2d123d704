/*
 * Turns a table's point, claims and challenges into the public coefficients and wire numbers of
 * its outer part. row_weight_context prepares the row weights of one point; fixed_column_value and
 * fixed_column_checks then read that context for column after column, while boundary_checks asks
 * the point itself. claim_layout and helper_slot_parts deal in indices instead, and compare the
 * shipped counts with the shape before they read by slot. Inputs that do not fit come back as a
 * ProverError, while a broken internal assumption ends in internal_fault.
 */
#include "commit/outer/table_outer_part.h"

#include <algorithm>
#include <bit>
#include <string_view>

#include "bus/helper_columns.h"
#include "field/b256_vector_ops.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "program/pair_bus_helpers.h"

namespace morvat {
namespace {

// Above this many variables the split tables would outgrow their use.
constexpr uint64_t kSplitVarsCap = 32;

// U(j): the sum of the row weights over the rows r = j mod 2^p.
B256 periodic_weight(const SkipWeights& point, uint64_t p, uint64_t j) {
  const uint64_t k = point.k();
  const uint64_t m = point.rest.size();
  if (p <= k) {
    // Every higher coordinate sums to one; the block weights fold by residue.
    B256 sum;
    // With p = 1, j = 1 and four block weights this adds entries 1 and 3, the odd positions of the
    // block.
    for (uint64_t u = j; u < point.block_weights.size(); u += uint64_t{1} << p) sum += point.block_weights[u];
    return sum;
  }
  // A period past the table: residues beyond its rows are never reached.
  if (k + m < 64 && (j >> (k + m)) != 0) return B256::zero();
  // The period now spans whole blocks, so the low k bits of j pick the block weight and the bits
  // above them pick one factor per further coordinate.
  B256 w = point.block_weights[j & ((uint64_t{1} << k) - 1)];
  const uint64_t high = j >> k;
  // A set bit takes rest[t], a clear one 1 + rest[t]. Coordinates from p - k on are left out
  // because their two factors sum to one: with p = 5, k = 3 and m = 4 only rest[0] and rest[1]
  // enter.
  for (uint64_t t = 0; t < std::min(p - k, m); ++t)
    w *= ((high >> t) & 1) ? point.rest[t] : B256::one() + point.rest[t];
  return w;
}

}  // namespace

// Addition is its own inverse in this field, so out[a] + out[b] is the sum of the values from a up
// to but not including b. An empty input still gives the single zero entry.
std::vector<B256> prefix_xor_sums(std::span<const B256> values) {
  std::vector<B256> out(values.size() + 1);
  for (size_t i = 0; i < values.size(); ++i) out[i + 1] = out[i] + values[i];
  return out;
}

// For example 10 columns, 2 mask columns with bit-plane claims and 3 helper groups of 2 planes
// give 10 + 2 + 128 + 6 + 2 = 148. The mask columns count a second time only when there are helper
// groups.
uint64_t table_claim_slot_count(const TableProofShape& s) {
  return s.num_columns + s.mask_columns + (s.mask_columns != 0 && s.bit_plane_claims ? 128 : 0) +
         s.helper_groups * s.helper_planes + (s.helper_groups != 0 ? s.mask_columns : 0);
}

ClaimWeights row_weight_context(const SkipWeights& point) {
  const uint64_t n = point.k() + point.rest.size();
  if (n <= kSplitVarsCap) {
    // The split never falls inside the skip block: k = 6 and n = 20 split after 10 variables, k =
    // 6 and n = 8 after 6. A failed split is no error, as the skip form below serves the same
    // point.
    Result<ClaimWeights> split = ClaimWeights::split_form(point, std::max(point.k(), n / 2));
    if (split.ok()) return std::move(split).value();
  }
  return ClaimWeights::skip_form(point);
}

B256 fixed_column_value(const FixedShapeKind& shape, ClaimWeights& context) {
  const SkipWeights& point = context.point;
  const uint64_t n = point.k() + point.rest.size();
  // Shifting a 64-bit one by 64 or more is undefined, hence the separate case for n >= 64.
  const uint64_t last = n >= 64 ? UINT64_MAX : (uint64_t{1} << n) - 1;
  switch (shape.code()) {
    case FixedShapeKind::Code::LastRow:
      // The column is one on every row except the last: adding the last row's weight to the total
      // cancels it, since the characteristic is two.
      return point.weight_sum + skip_row_weight(context, last);
    case FixedShapeKind::Code::FirstRow:
      return skip_row_weight(context, 0);
    case FixedShapeKind::Code::Custom: {
      // The column is one on a single row, whose index is read from the bits with the lowest
      // first: bits 1, 0, 1 give row 5.
      uint64_t row = 0;
      const auto& bits = shape.get_if<FixedShapeKind::Custom>()->bits;
      for (size_t t = 0; t < std::min<size_t>(bits.size(), 64); ++t) row |= uint64_t{bits[t] != 0} << t;
      return skip_row_weight(context, row);
    }
    case FixedShapeKind::Code::Periodic: {
      const auto& p = *shape.get_if<FixedShapeKind::Periodic>();
      // The weights are grouped by the low bits of the row index, which matches the residue only
      // for a power of two; a period of zero fails here as well.
      if (!std::has_single_bit(p.period)) internal_fault("fixed Periodic column: a period that is not a power of two");
      const uint64_t log_period = static_cast<uint64_t>(std::countr_zero(p.period));
      B256 sum;
      // Each value is multiplied by the joint weight of all rows with its residue, so the cost
      // follows the period and not the table height. Residues without a value count as zero.
      for (uint64_t j = 0; j < std::min<uint64_t>(p.values.size(), p.period); ++j)
        sum += b256_mul_basis_changed(p.values[j], periodic_weight(point, log_period, j));
      return sum;
    }
    case FixedShapeKind::Code::Sparse: {
      B256 sum;
      // Rows without an entry count as zero, and entries that name the same row add up.
      for (const auto& e : shape.get_if<FixedShapeKind::Sparse>()->entries)
        sum += b256_mul_basis_changed(e.value, skip_row_weight(context, e.row));
      return sum;
    }
    case FixedShapeKind::Code::Dense: {
      const auto& values = shape.get_if<FixedShapeKind::Dense>()->values;
      B256 sum;
      for (uint64_t j = 0; j < values.size(); ++j) sum += b256_mul_basis_changed(values[j], skip_row_weight(context, j));
      return sum;
    }
    case FixedShapeKind::Code::Cadence: {
      const auto& c = *shape.get_if<FixedShapeKind::Cadence>();
      return skip_block_sums(context, c.stride, c.count, c.origin, c.values);
    }
    case FixedShapeKind::Code::Segments: {
      B256 sum;
      // Segments are summed independently, so where two cover the same row their values add.
      for (const FixedSegment& s : shape.get_if<FixedShapeKind::Segments>()->segments)
        sum += skip_block_sums(context, s.stride, s.count, s.origin, s.values);
      return sum;
    }
  }
  internal_fault("fixed column of an unknown shape");
}

Result<std::vector<FixedColumnCheck>> fixed_column_checks(std::span<const FixedColumn> fixed_columns,
                                                          uint64_t num_columns, uint32_t column_base,
                                                          ClaimWeights& context) {
  std::vector<FixedColumnCheck> out;
  out.reserve(fixed_columns.size());
  for (const FixedColumn& f : fixed_columns) {
    // Tested before the cast to 32 bits, so that a large index cannot wrap into the valid range.
    if (f.col_idx >= num_columns) return ProverError::protocol("outer", "fixed column col_idx out of trace_width");
    const uint32_t column = static_cast<uint32_t>(f.col_idx);
    out.push_back({column_base + column, column, fixed_column_value(f.shape, context)});
  }
  return out;
}

Result<std::vector<BoundaryCheck>> boundary_checks(std::span<const BoundaryConstraint> constraints,
                                                   uint64_t num_columns, uint64_t num_vars,
                                                   std::span<const B256> public_inputs, const SkipWeights& point) {
  std::vector<BoundaryCheck> out;
  out.reserve(constraints.size());
  for (const BoundaryConstraint& b : constraints) {
    // The order matters: num_vars >= 64 must be ruled out before the shift that computes the row
    // count.
    if (b.col_idx >= num_columns || num_vars >= 64 || b.row_idx >= (uint64_t{1} << num_vars))
      return ProverError::protocol("outer", "boundary constraint out of the table");
    B256 target;
    if (const auto* pi = b.target.get_if<BoundaryTarget::PublicInput>()) {
      if (pi->index >= public_inputs.size()) return ProverError::protocol("boundary", "public_input_idx out of bounds");
      target = public_inputs[pi->index];
    } else {
      target = b.target.get_if<BoundaryTarget::Constant>()->value;
    }
    // The public input or constant is still in tower form here, whereas the check stores its
    // target in polynomial form.
    out.push_back({tower_to_poly(target), static_cast<uint32_t>(b.col_idx), point.row_weight(b.row_idx)});
  }
  return out;
}

Result<ClaimLayout> claim_layout(const TableProofShape& shape, uint64_t claimed_values,
                                 std::span<const NextRowSlot> next_row_slots, std::span<const PackingEntry> packing,
                                 uint8_t zero_knowledge) {
  const uint64_t c = table_claim_slot_count(shape);
  // claimed_values holds the c slots first and the extra claims after them, which is why next-row
  // claim j is addressed as c + j below.
  if (claimed_values != c + shape.extra_claims || next_row_slots.size() != c)
    return ProverError::protocol("outer", "eval claim count does not match the table shape");
  constexpr const char* kNoNextRow = "claim read at the next row ships no next-row claim";
  ClaimLayout out;
  out.packing.reserve(packing.size());
  for (const PackingEntry& e : packing) {
    out.packing.push_back(e);
    check_index(e.packed_slot, c);
    const NextRowSlot& a = next_row_slots[e.packed_slot];
    // A packed slot without a next-row claim needs no second entry.
    if (!a) continue;
    check_index(e.first_bit_slot, c);
    const NextRowSlot& b = next_row_slots[e.first_bit_slot];
    if (!b) return ProverError::protocol("outer", kNoNextRow);
    // The same packing must hold at the next row. With c = 20, *a = 2 and *b = 5 the copy ties
    // claim 22 to the bits from claim 25 on. Only the first bit slot is looked up, so the bits'
    // next-row claims have to be consecutive.
    out.packing.push_back({c + *a, c + *b, e.bit_count});
  }
  // The slots directly after the table's columns, zero_knowledge of them, each pair their claim
  // with its next-row claim.
  for (uint64_t i = 0; i < zero_knowledge; ++i) {
    const uint64_t slot = shape.num_columns + i;
    check_index(slot, c);
    const NextRowSlot& j = next_row_slots[slot];
    if (!j) return ProverError::protocol("outer", kNoNextRow);
    out.next_row_pairs.emplace_back(static_cast<uint32_t>(slot), static_cast<uint32_t>(c + *j));
  }
  return out;
}

Result<HelperSlotParts> helper_slot_parts(const HelperSlotInputs& in, const BusChallenges& bus,
                                          const SkipWeights& point) {
  // These counts bound the reads of logup_sums[s] and of the plane values in the loop below.
  if (in.logup_sums.size() != in.helper_groups || in.plane_values.size() != in.helper_groups * in.helper_planes)
    return ProverError::protocol("outer", "LogUp claim count does not match the table shape");
  const std::vector<HelperSlot> slots = pair_bus_helpers(in.endpoints, in.degree);
  if (slots.size() > in.logup_sums.size()) internal_fault("helper slots beyond the table's LogUp sums");
  const B256 gamma = tower_to_poly(bus.gamma);
  const B256 beta = tower_to_poly(bus.beta);
  static const LookupBusPoints kNoPoints;
  const LookupBusPoints& points = bus.lookup_points != nullptr ? *bus.lookup_points : kNoPoints;
  HelperSlotParts out;
  // Auxiliary products are numbered after the Mul nodes. With mul_nodes = 10, an unpaired slot, a
  // paired one without selectors and a paired one with a selector start at 10, 11 and 13, and the
  // next would start at 16.
  uint64_t aux = in.mul_nodes;
  for (size_t s = 0; s < slots.size(); ++s) {
    const HelperSlot& slot = slots[s];
    const std::optional<std::string> label = cloned_entry_at(slot, in.endpoints);
    Result<B256> factor = lookup_bus_point_at_claim(
        label ? std::optional<std::string_view>(*label) : std::optional<std::string_view>{}, points, point);
    if (!factor) return std::move(factor).error();
    out.labelled_sums.push_back({label, static_cast<uint32_t>(in.logup_sum_base + s), tower_to_poly(in.logup_sums[s])});
    BusSlotRecord rec;
    rec.lookup_factor = *factor;
    // Planes lie slot by slot: with two planes per slot, slot 3 owns entries 6 and 7, in the wires
    // and in the values alike.
    for (uint64_t j = 0; j < in.helper_planes; ++j) {
      rec.plane_wires.push_back(static_cast<uint32_t>(in.plane_wire_base + in.helper_planes * s + j));
      rec.plane_values.push_back(tower_to_poly(in.plane_values[in.helper_planes * s + j]));
    }
    check_index(slot.first, in.endpoints.size());
    Result<EndpointAtPoint> first = eval_bus_endpoints_at(slot.first, in.endpoints[slot.first], in.num_columns,
                                                          gamma, beta, point, in.rank_clocks);
    if (!first) return std::move(first).error();
    rec.first = std::move(first).value();
    uint64_t products = 1;
    if (slot.paired) {
      check_index(slot.second, in.endpoints.size());
      Result<EndpointAtPoint> second = eval_bus_endpoints_at(slot.second, in.endpoints[slot.second], in.num_columns,
                                                             gamma, beta, point, in.rank_clocks);
      if (!second) return std::move(second).error();
      // A second endpoint without selectors has the constant multiplicity one, so its product with
      // the first denominator needs no wire. build_table_outer_rows makes the same test, and the
      // two must agree or later wire numbers shift.
      products = second->selector || second->recv_selector ? 3 : 2;
      rec.second = std::move(second).value();
    }
    rec.first_aux_wire = static_cast<uint32_t>(aux);
    aux += products;
    out.slots.push_back(std::move(rec));
  }
  return out;
}

}  // namespace morvat
