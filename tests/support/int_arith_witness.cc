/*
 * Turns integer operations into trace rows and then into column cells. int_arith_witness computes
 * a row per operation with int_arith_row, pads with idle rows and encodes the integers into byte
 * buffers; columns() then exposes those buffers as borrowed views, so the witness must outlive
 * them.
 */
#include "tests/support/int_arith_witness.h"

#include <cstring>

#include "field/tower_basis.h"
#include "platform/internal_fault.h"

namespace morvat::test {

namespace {
using u128 = unsigned __int128;
// A shift by 64 would be undefined, so the full width has its own case.
uint64_t mask_of(uint64_t w) { return w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1; }
}  // namespace

IntArithRow int_arith_row(uint64_t w, const IntOp& op) {
  const uint64_t m = mask_of(w);
  IntArithRow r{op.a & m, op.b & m, 0, 0, op.opcode, true};
  auto low = [&](uint64_t v, uint64_t i) { return static_cast<u128>(v) & ((u128{1} << (i + 1)) - 1); };
  for (uint64_t i = 0; i < w; ++i) {
    bool out = false;
    // The carry out of bit i, from the sum of the low i + 1 bits: 3 + 1 sets carry bits 0 and 1.
    // At i = 63 that sum needs 65 bits, hence u128.
    if (op.opcode == 0) out = ((low(r.a, i) + low(r.b, i)) >> (i + 1)) != 0;
    if (op.opcode == 1 || op.opcode == 5) out = low(r.a, i) < low(r.b, i);
    r.carry |= uint64_t{out} << i;
  }
  switch (op.opcode) {
    case 0: r.res = (r.a + r.b) & m; break;
    case 1: r.res = (r.a - r.b) & m; break;
    case 2: r.res = r.a & r.b; break;
    case 3: r.res = r.a ^ r.b; break;
    case 4: r.res = ~r.a & m; break;
    case 5: r.res = r.a < r.b ? 1 : 0; break;
    default: internal_fault("int_arith_row: opcode above 5");
  }
  return r;
}

std::vector<TraceColumn> IntArithWitness::columns() const {
  std::vector<TraceColumn> out;
  for (size_t c = 0; c < cells.size(); ++c)
    out.push_back(TraceColumn::borrowed(static_cast<ColumnType>(types[c]), cells[c].data(), num_rows));
  return out;
}

IntArithWitness int_arith_witness(uint64_t w, std::span<const IntOp> ops, uint64_t num_rows) {
  if (ops.size() > num_rows) internal_fault("int_arith_witness: more operations than rows");
  IntArithWitness t;
  t.bit_width = w;
  t.num_rows = num_rows;
  for (const IntOp& op : ops) t.rows.push_back(int_arith_row(w, op));
  // Padding rows are default rows with active false, so they set no selector although their opcode
  // reads 0.
  t.rows.resize(num_rows);
  const ColumnType value = w == 64 ? ColumnType::B64 : ColumnType::B32;
  for (size_t c = 0; c < 12; ++c) {
    const ColumnType type = c < 4 ? value : c == 4 ? ColumnType::B32 : ColumnType::Bit;
    t.types.push_back(static_cast<uint8_t>(type));
    t.cells.emplace_back(num_rows * cell_bytes(type), 0);
  }
  auto put = [&](size_t col, uint64_t row, uint64_t v) {
    if (t.types[col] == static_cast<uint8_t>(ColumnType::B64)) {
      const uint64_t cell = tower_to_b64(v);
      std::memcpy(t.cells[col].data() + 8 * row, &cell, 8);
    } else {
      const uint32_t cell = tower_to_b32(static_cast<uint32_t>(v));
      std::memcpy(t.cells[col].data() + 4 * row, &cell, 4);
    }
  };
  for (uint64_t r = 0; r < num_rows; ++r) {
    const IntArithRow& row = t.rows[r];
    put(0, r, row.a);
    put(1, r, row.b);
    put(2, r, row.res);
    put(3, r, row.carry);
    put(4, r, row.opcode);
    t.cells[5][r] = row.active ? 1 : 0;
    // Columns 6 to 11 are one-hot by opcode; int_arith_row has faulted on an opcode above 5, so
    // the index stays within the 12 columns.
    if (row.active) t.cells[6 + row.opcode][r] = 1;
  }
  return t;
}

}  // namespace morvat::test
