#pragma once

// The linear batch of the outer statement: every affine row of the statement
// (the tables' rows, the evaluation-claim row, the squaring chain and the
// labelled-sum rows), each scaled by its own power product of the
// "outer_r_lin" challenges, folded into one weight row per matrix row and
// one batched constant. A row's coefficients go straight into the weight
// cells of its wires, so the affine rows are never held as a matrix.
//
// The matrix: plain wire w (pad entry w) at row w / P, column w mod P; slot
// sigma (x, y, z) of product j at row A + sigma B + j / P, column j mod P;
// then five mask rows that hold no wire. P is the data width of a row, A the
// pad rows, B the wire rows.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "commit/outer/affine_row.h"
#include "commit/outer/outer_statement.h"
#include "commit/outer/table_outer_part.h"
#include "field/binary_field.h"
#include "field/linearized_tables.h"
#include "platform/result.h"
#include "program/transcript.h"

namespace morvat {

struct OuterShape {
  uint64_t row_width = 0;     // P
  uint64_t plain_rows = 0;    // A
  uint64_t product_rows = 0;  // B
  uint64_t rows() const { return plain_rows + 3 * product_rows + 5; }
  friend bool operator==(const OuterShape&, const OuterShape&) = default;
};

class LinearBatch {
 public:
  explicit LinearBatch(const OuterShape& shape);

  // The weight at the location's cell gains the value. A cell outside the
  // plain or product rows is an internal fault.
  void add_weight(uint64_t key, const B256& value);
  // Each wire term adds scale times its coefficient at its location, product
  // indices moved by product_base; the constant gains scale times (constant +
  // the value terms over `values`). A value index past them is an internal
  // fault.
  void add_row(const AffineRow& row, const B256& scale, std::span<const B256> values, uint64_t product_base);
  void add_constant(const B256& value) { constant_ += value; }

  const B256& constant() const { return constant_; }
  const OuterShape& shape() const { return shape_; }
  // The weight row of a matrix row (zero when untouched).
  std::vector<B256> row(uint64_t r) const;

  struct WeightRows {
    std::vector<std::vector<B256>> rows;  // P entries each
    std::vector<uint64_t> row_numbers;    // ascending
  };
  // The rows that hold a non-zero weight, in increasing row order, moved out.
  WeightRows take_rows();

 private:
  OuterShape shape_;
  B256 constant_;
  std::vector<std::vector<B256>> weights_;  // sized on first touch
};

// 0 for x < 2, else ceil(log2 x).
uint64_t ceil_log2(uint64_t x);

// count squeezes of "outer_r_lin", in polynomial form; none for count 0.
std::vector<B256> draw_linear_challenges(Transcript& transcript, uint64_t count);

// s_i = the product of rho_c over the set bits c of i, for i < t.
std::vector<B256> scale_vector(std::span<const B256> rho, uint64_t t);

// A linearized map f(y) = sum over i >= 1 of c_i y^(2^i) (c_0 takes no part),
// and, when it is applied at least 20 times, its images of the 256 basis
// elements as byte-sliced tables: f(y) is then 32 lookups by y's bytes.
struct LinearizedMap {
  std::vector<B256> coefficients;
  std::optional<ByteSlicedTable> table;

  B256 apply(const B256& y) const;
};

inline constexpr uint64_t kByteSlicedMapUses = 20;

// The map of the coefficients for `uses` applications. More than 256
// coefficients is an internal fault.
LinearizedMap prepare_linearized_map(const LinearizedTables& tables, std::vector<B256> coefficients, uint64_t uses);

struct LinearBatchOutput {
  B256 constant;  // the batched constant
  std::vector<std::vector<B256>> rows;
  std::vector<uint64_t> row_numbers;
};

// The linear batch: tables in statement order, then the claim row, the
// squaring chain (with the statement's coefficient groups) and one row per
// label. product_count is the statement's product count. Errors: those of
// count_affine_rows, ("outer", "linear batch takes ceil(log2(affine rows))
// challenges"), ("outer", "scale count does not match the statement rows"),
// and a table row's error.
Result<LinearBatchOutput> linear_batch(const OuterShape& shape, uint64_t product_count,
                                       std::span<const TableOuterPart> tables, const OuterStatement& statement,
                                       std::span<const B256> challenges);

}  // namespace morvat
