#pragma once

// A responder chiplet declares its side of a bus as a ServiceSchema: the slots
// of its key and the bus kind, independent of which columns hold the values.
// service_spec binds a schema to value columns and a selector and gives the
// endpoint's PermutationCheckSpec, which then passes the endpoint rules like
// any other (and, carrying an EmitRank slot, the ordered-bus rules).

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "platform/result.h"
#include "program/permutation_check.h"

namespace morvat {

struct ServiceSlot {
  // The next value column, as a Column source with this label.
  struct Value {
    const char* label;
  };
  // A constant of the B128 subfield (16 little-endian tower bytes).
  struct Constant {
    u128 value;
    const char* label;
  };
  // The rank clock of the given side, labelled "zorna_emit_rank".
  struct EmitRank {};

  std::variant<Value, Constant, EmitRank> value;
};

struct ServiceSchema {
  std::vector<ServiceSlot> slots;  // in key order
  // The bus the builder pairs the spec with; service_spec does not read it.
  const char* bus_id = "";
  BusKind kind = BusKind::Permutation;
};

// One source per slot, value columns taken in order by the Value slots; the
// given selector, no recv_selector, no waiver. A Permutation schema needs
// exactly one EmitRank slot and a Lookup schema none; the value columns must
// number the Value slots. Component "service".
Result<PermutationCheckSpec> service_spec(const ServiceSchema& schema, std::span<const uint64_t> value_columns,
                                          EmitSide side, uint64_t selector);

}  // namespace morvat
