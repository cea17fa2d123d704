/*
 * Ties a table's endpoints to the chunked pass. An endpoint's key slots become a DenominatorPlan;
 * the plans, selector readers and lookup point then form the SlotPass that run_slot_pass works
 * through, and its claim is scaled and converted to tower form. Plan errors stop the work early,
 * while selector and lookup point errors are held until the pass has run, so the sink may already
 * have received values when helper_slot_pass returns an error.
 */
#include "bus/logup_values.h"

#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/worker_pool.h"
#include "program/bus_tag.h"

namespace morvat {

Result<DenominatorPlan> endpoint_denominator_plan(const LogUpTableContext& ctx, size_t e,
                                                  const PermutationCheck& endpoint, uint64_t rows) {
  const BusKeyTerms terms = bus_key_terms(endpoint, ctx.beta);
  DenominatorPlan plan;
  plan.constant = ctx.gamma + terms.tag_term;
  for (const WeightedKeySlot& ws : terms.slots) {
    const KeySlot& slot = ws.slot;
    if (const auto* c = slot.get_if<KeySlot::Column>()) {
      if (c->column >= ctx.columns.size()) return ProverError::protocol("logup", "bus spec column outside the table");
      plan.add_column(ctx.columns[c->column], ws.coefficient);
    } else if (const auto* k = slot.get_if<KeySlot::Constant>()) {
      const B128 tower = {static_cast<uint64_t>(k->value), static_cast<uint64_t>(k->value >> 64)};
      plan.constant += mul_by_b128(ws.coefficient, tower_to_poly(tower));
    } else if (const auto* n = slot.get_if<KeySlot::RowIndexLeBytes>()) {
      plan.add_row_clock(row_index_le_bytes_bits(n->bytes), ws.coefficient, rows);
    } else if (const auto* b = slot.get_if<KeySlot::RowIndexByte>()) {
      plan.add_row_clock(row_index_byte_bits(b->byte), ws.coefficient, rows);
    } else {
      // rank_clocks is indexed by endpoint, so e must be this endpoint's position in the table's
      // list, not a slot number.
      if (e >= ctx.rank_clocks.size() || !ctx.rank_clocks[e])
        return ProverError::protocol("emit_rank", "ordered bus spec has no rank clock");
      // The plan points into ctx.rank_clocks, which must outlive it.
      plan.ranks.push_back({&*ctx.rank_clocks[e], ws.coefficient});
    }
  }
  for (const auto& r : plan.ranks) {
    // The first test guards the shift, which is undefined at 64 or more. A clock with num_vars 12
    // fits a table of 4096 rows.
    if (r.clock->num_vars >= 64 || (uint64_t{1} << r.clock->num_vars) != rows)
      return ProverError::protocol("emit_rank", "clock buffer length differs from the table height");
    check_rank_clock(*r.clock);
  }
  return plan;
}

Status logup_h_columns(const LogUpTableContext& ctx, size_t e, const PermutationCheck& endpoint,
                       std::span<B256> out) {
  Result<DenominatorPlan> plan = endpoint_denominator_plan(ctx, e, endpoint, out.size());
  if (!plan.ok()) return std::move(plan).error();
  // Chunks write disjoint parts of out, and b doubles as the chunk's first row number.
  par::for_each_chunk(out.size(), kLogUpChunk,
                      [&](size_t b, size_t end) { fill_denominator_chunk(*plan, b, out.subspan(b, end - b)); });
  return {};
}

namespace {

// Selector readers whose first error is kept for after the pass: a zero
// denominator is reported before an unsupported selector.
struct Readers {
  SelectorReader selector, recv;
  Status error;
};

Readers readers_of(const PermutationCheck& endpoint, const LogUpTableContext& ctx) {
  Readers r;
  Result<SelectorReader> s = selector_reader(endpoint.spec.selector, ctx.columns);
  if (!s.ok()) {
    r.error = s.error();
    return r;
  }
  r.selector = *s;
  Result<SelectorReader> v = selector_reader(endpoint.spec.recv_selector, ctx.columns);
  if (!v.ok()) {
    r.error = v.error();
    // Both readers are None after a failure, so the pass runs unweighted and its claim is dropped
    // in favour of the kept error.
    r.selector = {};
    return r;
  }
  r.recv = *v;
  return r;
}

}  // namespace

Result<B256> helper_slot_pass(const HelperSlot& slot, const LogUpTableContext& ctx,
                              std::span<const PermutationCheck> endpoints, const LookupBusPoints& points,
                              uint64_t rows, const HelperSink& sink) {
  check_index(slot.first, endpoints.size());
  const PermutationCheck& a = endpoints[slot.first];
  Result<DenominatorPlan> pa = endpoint_denominator_plan(ctx, slot.first, a, rows);
  if (!pa.ok()) return std::move(pa).error();
  std::optional<DenominatorPlan> pb;
  const PermutationCheck* b = nullptr;
  if (slot.paired) {
    check_index(slot.second, endpoints.size());
    b = &endpoints[slot.second];
    Result<DenominatorPlan> r = endpoint_denominator_plan(ctx, slot.second, *b, rows);
    if (!r.ok()) return std::move(r).error();
    pb = std::move(r).value();
  }

  const Readers ra = readers_of(a, ctx);
  std::optional<Readers> rb;
  if (b) rb = readers_of(*b, ctx);
  std::optional<LookupPoint> point;
  // Without a point the pass returns the plain sum. When a lookup slot's point failed, that sum is
  // discarded and this error is returned, unless an earlier one takes precedence.
  Status point_error;
  if (slot.lookup) {
    Result<LookupPoint> p = lookup_bus_point(points, a.bus_id, rows);
    if (p.ok())
      point = std::move(p).value();
    else
      point_error = p.error();
  }

  SlotPass pass;
  // The pass holds pointers to the plans in pa and pb, which must stay alive until run_slot_pass
  // returns.
  pass.first = {&*pa, ra.selector, ra.recv};
  if (b) pass.second = SlotEndpoint{&*pb, rb->selector, rb->recv};
  if (point) pass.lookup_point = point->coordinates;
  Result<B256> claim = run_slot_pass(pass, rows, sink);
  if (!claim.ok()) return claim;
  if (!ra.error.ok()) return ra.error.error();
  if (rb && !rb->error.ok()) return rb->error.error();
  if (!point_error.ok()) return point_error.error();
  B256 value = *claim;
  // Multiplied while the claim is still in polynomial form; after poly_to_tower the two values
  // would be in different bases.
  if (point) value = value * point->factor;
  return poly_to_tower(value);
}

Result<B256> helper_slot_values(const HelperSlot& slot, const LogUpTableContext& ctx,
                                std::span<const PermutationCheck> endpoints, const LookupBusPoints& points,
                                std::span<B256> h) {
  // Workers may call this at the same time, each with its own range of rows, so the copies need no
  // lock. h.size() serves as the table height and must be a power of two.
  return helper_slot_pass(slot, ctx, endpoints, points, h.size(), [&](uint64_t r0, std::span<const B256> v) {
    std::copy(v.begin(), v.end(), h.begin() + static_cast<ptrdiff_t>(r0));
  });
}

}  // namespace morvat
