#pragma once

// The cells of one committed unit, generated on demand. A unit is 2^log_columns
// columns of 2^log_rows rows laid end to end (cell i is row i mod 2^log_rows
// of column i >> log_rows), in lanes of its codeword field: B32, B64 or B128
// in polynomial form. Each column names where its cells come from: nothing,
// an AES-128 counter-mode keystream (the zero-knowledge masks, never stored),
// a trace column, a list of B128 values, or a sum of bit-placed trace
// columns. Slots past the column list read as zero.
//
// A stream is immutable once built and is read by many workers at once; it
// borrows the trace columns and value lists it names, which must outlive it.
// Its cipher's round keys are wiped when it is dropped.

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "commit/mask_cipher.h"
#include "field/binary_field.h"
#include "field/lane_packing.h"
#include "platform/result.h"

namespace morvat {

// The source of one column of a unit.
struct StreamColumn {
  struct Zero {};
  // Cell r: the leading lane bytes of AES(LE64(r) || LE64(mask_id)).
  struct Mask {
    uint64_t mask_id = 0;
  };
  // A trace column, mapped into the lane field.
  struct Column {
    ColumnCells cells;
  };
  // B128 values; only B128 lanes read them.
  struct Slice {
    std::span<const B128> values;
  };
  // The sum of the terms' cells times the tower basis element of each
  // position, in the lane field.
  struct Packed {
    std::vector<LaneTerm> terms;
  };
  using Source = std::variant<Zero, Mask, Column, Slice, Packed>;
  Source source;

  static StreamColumn zero() { return {Zero{}}; }
  static StreamColumn mask(uint64_t id) { return {Mask{id}}; }
  static StreamColumn column(ColumnCells cells) { return {Column{cells}}; }
  static StreamColumn slice(std::span<const B128> values) { return {Slice{values}}; }
  static StreamColumn packed(std::vector<LaneTerm> terms) { return {Packed{std::move(terms)}}; }
};

// Codeword field codes, also the lane width of a stream's cells.
inline constexpr uint8_t kFieldB32 = 0;
inline constexpr uint8_t kFieldB64 = 1;
inline constexpr uint8_t kFieldB128 = 2;

class MaskStream {
 public:
  // More columns than 2^log_columns is Invariant "ms01". The cipher is keyed
  // from the seed (mask_cipher_from_seed).
  static Result<MaskStream> create(uint8_t field, uint64_t log_rows, uint64_t log_columns,
                                   std::span<const uint8_t, 32> seed, std::vector<StreamColumn> columns);

  // Cells first_row .. first_row + out.size() - 1 of one column in the given
  // lane width, whatever the stream's field. A column past the list reads as
  // zeros. Errors: Invariant "ms03" for a Slice read into B32 or B64 lanes, a
  // bit position at or past the lane width (checked before anything is
  // written), a trace column wider than the lane. Rows past a trace column or
  // a value list are an internal fault.
  Status read_column_b32(uint64_t column, uint64_t first_row, std::span<uint32_t> out) const;
  Status read_column_b64(uint64_t column, uint64_t first_row, std::span<uint64_t> out) const;
  Status read_column_b128(uint64_t column, uint64_t first_row, std::span<B128> out) const;

  // The whole unit, cell i to out[i], in chunks of min(2^log_rows, 4096)
  // cells on the worker pool. A stream of another field, or an output of
  // another length than 2^(log_rows + log_columns), is Invariant "ms02" and
  // nothing is written.
  Status fill_b32(std::span<uint32_t> out) const;
  Status fill_b64(std::span<uint64_t> out) const;
  Status fill_b128(std::span<B128> out) const;

  // Rows of one column as the unit's polynomial holds them, lifted into B128:
  // read in the stream's own lane width, then embedded.
  Status read_unit_rows_b128(uint64_t column, uint64_t first_row, std::span<B128> out) const;

  // sum over the cells i of table[i] times cell i lifted into B128 (a B256
  // times a B128 multiplies each half). A table of another length than
  // 2^(log_rows + log_columns) is Invariant "fo10". Parallel over items of
  // min(2^log_rows, 1024) cells; the sum does not depend on the split.
  Result<B256> evaluate(std::span<const B256> table) const;

  const MaskCipher& cipher() const { return cipher_; }
  uint64_t log_rows() const { return log_rows_; }
  uint64_t log_columns() const { return log_columns_; }
  uint64_t num_vars() const { return log_rows_ + log_columns_; }
  uint64_t num_cells() const { return uint64_t{1} << num_vars(); }
  std::span<const StreamColumn> columns() const { return columns_; }
  uint8_t field() const { return field_; }

 private:
  MaskStream(MaskCipher cipher, uint64_t log_rows, uint64_t log_columns, std::vector<StreamColumn> columns,
             uint8_t field)
      : cipher_(cipher), log_rows_(log_rows), log_columns_(log_columns), columns_(std::move(columns)), field_(field) {}

  template <class Lane>
  Status fill(std::span<Lane> out, uint8_t field) const;

  MaskCipher cipher_;
  uint64_t log_rows_;
  uint64_t log_columns_;
  std::vector<StreamColumn> columns_;
  uint8_t field_;
};

// cells[i] = row i of column 0 of the stream, read as read_unit_rows_b128
// does and lifted into B256 (high half zero); 1024 cells a work item on the
// worker pool, the first failing item's error returned.
Status pack_columns_parallel(std::span<B256> cells, const MaskStream& stream);

}  // namespace morvat
