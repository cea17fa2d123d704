#pragma once

// The constraint statements of the outer proof: the affine rows stating that
// a table's unmasked claims satisfy its constraint relation (the AST's Mul
// links, the root relation that makes the table's final sumcheck value, the
// LogUp helper products, fixed columns, helper planes and bit packings), the
// statement's row count and its labelled-sum groups. A table's rows are added
// to the linear batch already scaled, in this order:
//   rows 0 .. 2M - 1   the two links of each Mul node (x_j = a, y_j = b)
//   row 2M             the root relation
//   then               two rows per auxiliary product of the helper slots
//   then               one row per fixed-column check
//   then               one row per helper plane
//   then               one row per packing entry

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "commit/outer/affine_row.h"
#include "commit/outer/linear_batch.h"
#include "commit/outer/table_outer_part.h"
#include "field/binary_field.h"
#include "platform/result.h"

namespace morvat {

// The linearisation's per-node marks and weights, kept between tables.
struct AffineScratch {
  std::vector<uint8_t> marks;
  std::vector<B256> weights;
};

// Label (none first, then bytewise) -> (wire, value) of every labelled sum
// with it, tables in order.
using LabelledSumGroups = std::map<std::optional<std::string>, std::vector<std::pair<uint32_t, B256>>>;

LabelledSumGroups group_labelled_sums(std::span<const TableOuterPart> tables);

// The products of a table: its Mul nodes and its helper slots' auxiliary
// products.
uint64_t table_product_count(const TableOuterPart& table);

// The affine rows of a table.
uint64_t table_row_count(const TableOuterPart& table);

// The statement's affine rows: the tables' rows, the claim row, the chain's
// 510 rows (with the chain) and one row per label. ("outer", "table wire
// counts do not sum to the statement") unless the tables' products, and the
// chain's 255, add up to product_count.
Result<uint64_t> count_affine_rows(std::span<const TableOuterPart> tables, bool chain, uint64_t product_count);

// Adds the table's rows, row r scaled by scales[r] (rows of them), its
// products moved by product_base. Errors ("outer"): "AST reads a next-row
// cell its table ships no claim for", "table shape undercounts the AST's Mul
// nodes", "table shape overcounts the AST's Mul nodes".
Status table_affine_rows(LinearBatch& batch, AffineScratch& scratch, const TableOuterPart& table,
                         std::span<const B256> scales, uint64_t rows, uint64_t product_base);

// Builders of the rows. cell(i) is claimed_values[i] plus plain wire base + i.
AffineRow cell_row(uint32_t base, uint32_t claim, const B256& coefficient);
// 1 cell(selector), or the constant 1 without one; plus 1 cell(recv selector).
AffineRow selector_terms(const EndpointAtPoint& endpoint, uint32_t base);
// constant + sum coefficient cell(column).
AffineRow endpoint_row(const EndpointAtPoint& endpoint, uint32_t base);
// sum E_i (plane wire i + plane value i).
AffineRow helper_plane_row(const BusSlotRecord& slot, std::span<const B256, 2> plane_basis);

}  // namespace morvat
