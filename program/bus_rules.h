#pragma once

// The static rules every bus endpoint passes before anything is proved: the
// clock and waiver rules of one spec, the source columns of a built circuit,
// the selectors of a table, and the ids of all endpoints of a circuit. Each is
// a pure function that returns the first failure as a Protocol error with a
// fixed text; nothing is changed by a failed check.
//
// Who calls what: the bundle decoder runs check_clock_waiver on every spec;
// chiplet-definition checks add check_bus_selectors (and the ordered-bus
// rules); CircuitBuilder::finish runs all of them, with the tag rules of
// bus_tag.h after check_bus_ids.

#include <cstdint>
#include <span>

#include "platform/result.h"
#include "program/fixed_column.h"
#include "program/permutation_check.h"

namespace morvat {

// Row-index clocks of 1 to 8 bytes (byte positions 0 to 7); a Permutation
// spec needs a clock source (RowIndexLeBytes, RowIndexByte, EmitRank) or a
// waiver, never both; a Lookup spec takes no waiver; a waiver is at least 32
// bytes and starts with "see ". Component "logup_bus".
Status check_clock_waiver(const PermutationCheckSpec& sends);

// A Column or PhaseColumn source, or any column of a Columns source, at or
// above `width` (the table's virtual width) fails with ("circuit", "bus
// source column out of range"); other kinds pass.
Status check_bus_source_columns(const BusSource& source, uint64_t width);

// Endpoint by endpoint: a recv_selector needs a selector; the selector, the
// recv_selector and every PhaseColumn must name a fixed column of the table
// (the first entry with that col_idx counts) whose shape is not FirstRow,
// LastRow or Custom. Component "logup_bus".
Status check_bus_selectors(std::span<const PermutationCheck> endpoints, std::span<const FixedColumn> fixed_columns);

// Every id byte in 0x21..=0x7E (endpoints in order), then, id by id in byte
// order, one BusKind per id. Component "logup_bus". `endpoints` is every
// endpoint of the circuit being finished, those of its member tables first.
Status check_bus_ids(std::span<const PermutationCheck* const> endpoints);
Status check_bus_ids(std::span<const PermutationCheck> endpoints);

}  // namespace morvat
