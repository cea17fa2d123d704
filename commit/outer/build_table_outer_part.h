#pragma once

// A proved table's part of the outer statement, built once per table after
// every table has been proved, in the pipeline's table order.

#include <cstdint>

#include "commit/outer/proved_table.h"
#include "commit/outer/table_outer_part.h"
#include "platform/result.h"

namespace morvat {

// The table's part: its claim layout checked against its shape, the eq weight
// of its two points, every fixed column and boundary selector at the
// sumcheck point, its helper slots, and the sumcheck's final claim as a
// linear form over its round and LogUp-sum wires. Errors, in this order: the
// skip weights', ("outer", "eval claim count does not match the table
// shape"), ("outer", "claim read at the next row ships no next-row claim"),
// ("outer", "fixed column col_idx out of trace_width"), ("outer", "boundary
// constraint out of the table"), ("boundary", "public_input_idx out of
// bounds"), ("outer", "LogUp claim count does not match the table shape"),
// the lookup factors' and endpoint evaluations', the skip round's and the eq
// weight's.
Result<TableOuterPart> build_table_outer_part(const ProvedTable& table, uint8_t zero_knowledge,
                                              const BusChallenges& bus);

}  // namespace morvat
