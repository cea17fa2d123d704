/*
 * Binds a schema's key slots to concrete value columns and a selector, producing one source per
 * slot in key order. Slots are counted before anything is built, so a mismatch returns an error
 * and the building loop can index the value columns without further checks.
 */
#include "program/service_schema.h"

namespace morvat {

Result<PermutationCheckSpec> service_spec(const ServiceSchema& schema, std::span<const uint64_t> value_columns,
                                          EmitSide side, uint64_t selector) {
  size_t ranks = 0, values = 0;
  for (const ServiceSlot& s : schema.slots) {
    ranks += std::holds_alternative<ServiceSlot::EmitRank>(s.value);
    values += std::holds_alternative<ServiceSlot::Value>(s.value);
  }
  if (ranks != (schema.kind == BusKind::Permutation ? 1u : 0u))
    return ProverError::protocol("service",
                                 "Permutation schema needs exactly one EmitRank slot; Lookup schema must have none");
  if (values != value_columns.size())
    return ProverError::protocol("service", "value column count does not match the schema's Value slots");

  PermutationCheckSpec sends;
  sends.kind = schema.kind;
  sends.selector = selector;
  sends.sources.reserve(schema.slots.size());
  // Advances on Value slots alone: slots Value, Constant, Value with columns {7, 9} read column 7,
  // the constant, then column 9.
  size_t next_value = 0;
  for (const ServiceSlot& s : schema.slots) {
    if (const auto* v = std::get_if<ServiceSlot::Value>(&s.value))
      sends.sources.push_back({{SourceKind::Column{value_columns[next_value++]}}, v->label});
    else if (const auto* c = std::get_if<ServiceSlot::Constant>(&s.value))
      sends.sources.push_back({{SourceKind::Constant{c->value}}, c->label});
    else
      sends.sources.push_back({{SourceKind::EmitRank{side}}, "zorna_emit_rank"});
  }
  return sends;
}

}  // namespace morvat
