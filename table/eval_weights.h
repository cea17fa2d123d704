#pragma once

// The vector operations from which the evaluation batch builds its lanes: the
// row weights of a table's claim point, the weight maps that view a weight's
// tower bits as narrow-field elements mixed by the batch's "eval_rmix"
// challenges, the next-row combination of a weight vector, and the
// slot-weighted sums of a pool polynomial's unit rows. Each runs on the worker
// pool above its size threshold and gives the same result for every thread
// count.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "commit/mask_stream.h"
#include "field/binary_field.h"
#include "field/linearized_tables.h"
#include "platform/result.h"
#include "platform/wiping_vector.h"
#include "program/column_type.h"

namespace morvat {

// inner[y] outer[x] for x in order and, within each x, y in order.
class ScaledWeights {
 public:
  ScaledWeights(std::span<const B256> outer, std::span<const B256> inner) : outer_(outer), inner_(inner) {}
  std::optional<B256> next();
  // Every product, position x |inner| + y, filled on the pool.
  static std::vector<B256> collect(std::span<const B256> outer, std::span<const B256> inner);

 private:
  std::span<const B256> outer_, inner_;
  size_t x_ = 0, y_ = 0;
};

// 256 weights in tower form for a column type of bit width w (1, 8, .., 128):
// entry i = eq(point_0 .. point_(d-1), i >> log2 w) e_(i mod w), the eq table
// of the first d = 8, 5, 4, 3, 2, 1 point values built in tower arithmetic
// (bit c of an index on coordinate c) and e_m the tower element with only bit
// m set. The point is in tower form (the challenges as drawn); fewer than d
// values is an internal fault.
std::vector<B256> bit_weight_table(ColumnType type, std::span<const B256> point);

// entry i: the polynomial form of the B128 tower basis element T_i, high half
// zero: the place of a narrow slice at bit i of a packed B128 unit.
std::vector<B256> tower_basis_images();

// The weight map of a narrow column type: the GF(2)-linear map that reads the
// 256 tower bits of a B256 as 256 / w elements of the w-bit field and returns
// their combination weighted by the eq table of the first d mixing
// challenges, in polynomial form; one table read a byte (256 KiB). The
// conversion failures of its construction are ("evaluator", "ev04").
struct TypeWeightMap {
  ByteSlicedTable table;

  static Result<TypeWeightMap> build(ColumnType type, std::span<const B256> mixing);
  B256 apply(const B256& x) const { return table.apply(x.bytes()); }
  // out[i] = apply(in[i]) for i < n; out may be in.
  void apply_rows(const B256* in, B256* out, size_t n) const;
  // Every entry mapped, in parallel from 16,384 entries on.
  std::vector<B256> apply_all(std::span<const B256> weights) const;
};

// V[x] + b V[(x - 1) mod N] for every x of V, in place (N = |V|).
void combine_next_row_weights(std::vector<B256>& v, const B256& b);

// A key of the lanes: (next-row flag, column type).
using EvalKey = std::pair<uint8_t, ColumnType>;

// The type list of a table: one weight vector per key.
struct KeyedWeights {
  EvalKey key;
  std::vector<B256> weights;
};

// Appends the vectors of type t that the keys ask for: (1, t) gets V's
// next-row combination with b, (0, t) V itself.
void push_type_weights(std::vector<KeyedWeights>& list, std::span<const EvalKey> keys, ColumnType t,
                       std::vector<B256> v, const B256& b);

// One slot of a unit row sum: its index and its weight's two B128 halves.
struct SlotEntry {
  uint64_t slot = 0;
  B128 lo, hi;
};

// For a stream of B32 lanes: per entry, the products of its weight with the
// lifted cells that one byte of a lane can hold (8 KiB a byte), so that a row
// costs a table read a lane byte instead of two products. For B64 lanes: per
// entry, each half of its weight written as e(u0) + x e(u1) over the lifted
// B64 field (e the lift, x the polynomial-form generator of B128), so that a
// row's sum over the entries is taken in B64, products added before one
// reduction, and lifted once (`add_unit_rows_b64`). Empty for B128 lanes. The
// tables, and the lift of the B64 sums, are read at bytes of the cells
// (witness and mask cells): like the other table kernels of the claim
// evaluations, not constant-time in the cells; the field products stay so.
struct SlotProductTables {
  size_t lane_bytes = 0;
  std::vector<std::array<B256, 256>> tables;    // B32: entry e, byte p at e lane_bytes + p
  std::vector<std::array<uint64_t, 4>> halves;  // B64: (u0, u1) of the low half, then of the high
};
SlotProductTables slot_product_tables(const MaskStream& stream, std::span<const SlotEntry> entries);

// One polynomial's part of a row sum: its stream, its slot entries and their
// tables.
struct UnitRows {
  const MaskStream* stream = nullptr;
  std::span<const SlotEntry> entries;
  const SlotProductTables* tables = nullptr;
};
// Whether a unit's rows go through `add_unit_rows_b64` (B64 lanes with their
// halves, at a kernel level with carry-less products).
bool takes_b64_sums(const UnitRows& unit);
// target[c] += the sum over the units' entries of weight x lifted lane
// (r0 + c), for c < |target|, on the calling thread: every unit a stream of
// B64 lanes with its halves. At the portable level, the products a row.
Status add_unit_rows_b64(std::span<const UnitRows> units, uint64_t r0, std::span<B256> target);

// add_unit_rows_at through the tables when the stream has them.
Status add_unit_rows_tabled(const MaskStream& stream, std::span<const SlotEntry> entries,
                            const SlotProductTables& tables, uint64_t r0, std::span<B256> target);

// target[x] += the sum over the entries of weight x unit row x of the slot, for
// every row x < |target| of the polynomial's stream; rows in parallel when
// there are at least as many 1024-row chunks as threads, entries in pieces of
// 64 otherwise. A read error of the stream is returned (the first one).
Status add_unit_row_sums(const MaskStream& stream, std::span<const SlotEntry> entries, std::span<B256> target);

// The same for the rows r0 .. r0 + |target| - 1 alone (target[c] takes row
// r0 + c), on the calling thread.
Status add_unit_rows_at(const MaskStream& stream, std::span<const SlotEntry> entries, uint64_t r0,
                        std::span<B256> target);

}  // namespace morvat
