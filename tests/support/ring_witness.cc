/*
 * Fills the traces of the two ring chiplets row by row with integer arithmetic. For each active
 * row the generators reduce products and sums modulo q and record the intermediate bits (partial
 * products, carries, borrows, quotients) in a Row, at the positions the chiplet's layout gives.
 * TraceBuilder packs those bits into the expanded columns and takes the remaining columns as plain
 * integers. Results pass from row to row through the register columns. ring_cells finally turns
 * the integers of a finished trace into the bytes of field elements.
 */
#include "tests/support/ring_witness.h"

#include <cstring>
#include <stdexcept>

#include "chiplets/ring/ntt_chiplet.h"
#include "chiplets/ring/poly_arith_chiplet.h"
#include "field/tower_basis.h"
#include "program/limb_gadgets.h"

namespace morvat::test {

namespace {

using Bits = std::vector<uint8_t>;

// Signals a wrong shape, an input out of range or a broken arithmetic identity by throwing
// std::logic_error.
void require(bool ok, const char* what) {
  if (!ok) throw std::logic_error(std::string("ring witness: ") + what);
}

// Sum bits and carries (carry out of each bit) of a + b over `width` bits.
void add_chain(uint64_t a, uint64_t b, uint64_t width, Bits& sum, Bits& carries) {
  sum.assign(width, 0);
  carries.assign(width, 0);
  unsigned c = 0;
  for (uint64_t i = 0; i < width; ++i) {
    const unsigned x = (a >> i) & 1, y = (b >> i) & 1;
    sum[i] = static_cast<uint8_t>(x ^ y ^ c);
    // The majority of the three bits. For 3 + 1 over 3 bits the sums are 0, 0, 1 and the carries
    // 1, 1, 0, lowest bit first. A set last carry means the sum does not fit the width.
    c = (x & y) | (x & c) | (y & c);
    carries[i] = static_cast<uint8_t>(c);
  }
}

// Difference bits and borrows of a - b over `width` bits.
void sub_chain(uint64_t a, uint64_t b, uint64_t width, Bits& diff, Bits& borrows) {
  diff.assign(width, 0);
  borrows.assign(width, 0);
  unsigned c = 0;
  for (uint64_t i = 0; i < width; ++i) {
    const unsigned x = (a >> i) & 1, y = (b >> i) & 1;
    diff[i] = static_cast<uint8_t>(x ^ y ^ c);
    // Set when x is less than y plus the incoming borrow. The last borrow is 1 exactly when a < b:
    // 2 - 3 over 2 bits gives difference bits 1, 1 and borrows 1, 1.
    c = ((1 - x) & (y | c)) | (y & c);
    borrows[i] = static_cast<uint8_t>(c);
  }
}

// One row's expanded bits, lowest bit first, before packing. Writes are bounds checked, and a
// later put replaces an earlier one at the same place.
class Row {
 public:
  explicit Row(uint64_t bits) : bits_(bits, 0) {}
  void put(uint64_t start, uint64_t value, uint64_t width) {
    for (uint64_t i = 0; i < width; ++i) bits_.at(start + i) = (value >> i) & 1;
  }
  void put(uint64_t start, const Bits& b, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) bits_.at(start + i) = b.at(i);
  }
  uint64_t word(uint64_t c) const {
    uint64_t w = 0;
    // Bits 32c to 32c + 31 form the cell of expanded column c.
    for (uint64_t i = 0; i < 32; ++i) w |= uint64_t{bits_[32 * c + i]} << i;
    return w;
  }

 private:
  Bits bits_;
};

void range_borrows(Row& row, uint64_t start, uint64_t value, uint32_t q, uint64_t w) {
  Bits d, b;
  // (q - 1) - value ends without a borrow exactly when value < q. The top borrow is therefore
  // known to be 0, and only the w - 1 below it are stored.
  sub_chain(q - 1, value, w, d, b);
  require(b[w - 1] == 0, "range check of a value not below q");
  row.put(start, b, w - 1);
}

// The bits of x y mod q in the block `r`; returns the remainder.
uint64_t fill_mul_mod(Row& row, const MulModRanges& r, uint64_t w, uint32_t q, uint64_t x, uint64_t y) {
  for (uint64_t j = 0; j < w; ++j) row.put(r.pp0.start + j, ((x >> j) & 1) & (y & 1), 1);
  // Schoolbook multiplication: acc starts as the row of y's bit 0, and each step s adds x shifted
  // by s if bit s of y is set.
  uint64_t acc = x * (y & 1);
  Bits sum, carries;
  for (uint64_t s = 1; s < w; ++s) {
    // After step s, acc is at most x (2^(s+1) - 1), so w + s + 1 bits hold it without overflow.
    const uint64_t width = w + s + 1;
    add_chain(acc, (x * ((y >> s) & 1)) << s, width, sum, carries);
    row.put(r.carries.at(s - 1).start, carries, width);
    // The last step's sum is the full 2w-bit product, which has its own block below.
    if (s + 1 < w) row.put(r.sums.at(s - 1).start, sum, width);
    acc += (x * ((y >> s) & 1)) << s;
  }
  require(acc == x * y, "schoolbook product");
  row.put(r.product.start, acc, 2 * w);
  // With x and y below q the quotient is below q too, so w bits are enough.
  const uint64_t k = acc / q, rem = acc % q;
  row.put(r.quotient.start, k, w);
  row.put(r.remainder.start, rem, w);
  const std::vector<ConstDigit> digits = const_digits(q);
  // Computes k q by shifts, one addition or subtraction for each further signed digit of q. The
  // first digit is taken as positive; the check after the loop would catch a wrong expansion.
  uint64_t value = k << digits[0].position;
  for (size_t u = 1; u < digits.size(); ++u) {
    const uint64_t t = k << digits[u].position;
    Bits out, cs;
    if (digits[u].negative) {
      sub_chain(value, t, 2 * w, out, cs);
      value -= t;
    } else {
      add_chain(value, t, 2 * w, out, cs);
      value += t;
    }
    row.put(r.mc_carries.at(u - 1).start, cs, 2 * w);
    // The last result goes to mc_result instead, so mc_results has one entry fewer than
    // mc_carries.
    if (u + 1 < digits.size()) row.put(r.mc_results.at(u - 1).start, out, 2 * w);
  }
  require(value == k * q, "constant multiplication");
  row.put(r.mc_result.start, value, 2 * w);
  // k q + rem gives back the product, whose bits are already stored, so only the carries are
  // written.
  add_chain(value, rem, 2 * w, sum, carries);
  require(carries[2 * w - 1] == 0, "final addition");
  row.put(r.add_carry.start, carries, 2 * w);
  range_borrows(row, r.borrow.start, rem, q, w);
  return rem;
}

// result = (a + b) mod q at `result`, its carries, borrows, flag and range
// borrows at the limb group.
uint64_t fill_mod_add(Row& row, uint64_t result, const LimbGroupStarts& limb, uint64_t a, uint64_t b, uint32_t q,
                      uint64_t w) {
  Bits s, carries, d, borrows;
  add_chain(a, b, w, s, carries);
  // With a and b below q one subtraction is enough: for q = 3329, 3000 + 1000 = 4000 sets the flag
  // and leaves 671.
  const uint64_t total = a + b, flag = total >= q ? 1 : 0;
  uint64_t low = 0;
  for (uint64_t i = 0; i < w; ++i) low |= uint64_t{s[i]} << i;
  sub_chain(low, flag * q, w, d, borrows);
  const uint64_t c = total - flag * q;
  // The sum may overflow w bits, and then the subtraction must borrow out as well. With w = 12 and
  // q = 3329, 3000 + 3000 = 6000 carries out and leaves 1904; 1904 - 3329 borrows out and gives
  // 2671, which is 6000 - 3329.
  require(c < q && carries[w - 1] == borrows[w - 1], "modular addition");
  row.put(result, c, w);
  row.put(limb.carry, carries, w);
  row.put(limb.borrow, borrows, w);
  row.put(limb.flag, flag, 1);
  range_borrows(row, limb.range_borrows, c, q, w);
  return c;
}

// The columns' types and storage, with expanded columns first.
class TraceBuilder {
 public:
  TraceBuilder(const ChipletDef& def, uint64_t rows, uint64_t expanded) : expanded_(expanded) {
    t_.rows = rows;
    t_.types = def.column_layout;
    t_.values.assign(def.column_layout.size(), std::vector<uint64_t>(rows, 0));
  }
  void set(uint64_t virtual_column, uint64_t row, uint64_t v) {
    // An expanded column counts as 32 virtual columns but is stored as one. With 2 expanded
    // columns, virtual column 64 is stored column 64 - 62 = 2. Only columns after the expanded
    // ones may be set this way; those go through store().
    t_.values.at(virtual_column - 31 * expanded_).at(row) = v;
  }
  void store(const Row& bits, uint64_t row) {
    for (uint64_t c = 0; c < expanded_; ++c) t_.values[c][row] = bits.word(c);
  }
  RingTrace take() { return std::move(t_); }

 private:
  RingTrace t_;
  uint64_t expanded_;
};

}  // namespace

RingTrace poly_arith_witness(uint64_t k, bool copy, const std::vector<std::vector<uint32_t>>& m,
                             const std::vector<uint32_t>& term) {
  const std::optional<PolyArithChiplet> chip = PolyArithChiplet::create(k, copy);
  require(chip.has_value() && m.size() == k && term.size() == 256, "PolyArith shape");
  const PolyArithLayout& l = chip->layout;
  const ChipletDef def = chip->circuit.into_chiplet_def().value();
  // One row for each coefficient pair and output. Later rows keep the zeros they were created
  // with, selectors included.
  const uint64_t w = l.coef_bits, used = 128 * k;
  const uint32_t q = kMlKemQ;
  const std::vector<uint32_t> gamma = base_mul_gamma_table(kMlKemRing);
  TraceBuilder tb(def, chip->num_rows, l.expanded_columns);
  std::vector<std::array<uint64_t, 2>> regs(k, {0, 0});
  for (uint64_t r = 0; r < used; ++r) {
    Row row(32 * l.expanded_columns);
    for (uint64_t o = 0; o < k; ++o) {
      // The registers show what earlier rows left; this row's outputs enter regs at the end of the
      // loop body and appear from the next row on.
      tb.set(l.reg0[o], r, regs[o][0]);
      tb.set(l.reg1[o], r, regs[o][1]);
    }
    // The outputs take turns within a pair: for k = 2, row 5 is pair 2, output 1.
    const uint64_t p = r / k, o = r % k;
    const uint64_t a0 = m[o].at(2 * p), a1 = m[o].at(2 * p + 1), b0 = term[2 * p], b1 = term[2 * p + 1], g = gamma[p];
    require(a0 < q && a1 < q && b0 < q && b1 < q, "coefficient not below q");
    // Both accumulator inputs are 0, as each output sums a single product.
    const uint64_t ins[7] = {a0, a1, b0, b1, 0, 0, g};
    const uint64_t starts[7] = {l.in_a0, l.in_a1, l.in_b0, l.in_b1, l.in_acc0, l.in_acc1, l.in_gamma};
    for (size_t i = 0; i < 7; ++i) row.put(starts[i], ins[i], w);
    const uint64_t m0 = fill_mul_mod(row, l.products[0], w, q, a0, b0);
    const uint64_t m1 = fill_mul_mod(row, l.products[1], w, q, a1, b1);
    // Needs m1 first: the even output is a0 b0 + (a1 b1) gamma, the odd one a0 b1 + a1 b0.
    const uint64_t m2 = fill_mul_mod(row, l.products[2], w, q, m1, g);
    const uint64_t m3 = fill_mul_mod(row, l.products[3], w, q, a0, b1);
    const uint64_t m4 = fill_mul_mod(row, l.products[4], w, q, a1, b0);
    const uint64_t mid0 = fill_mod_add(row, l.sums[0].result, l.sums[0].limb(), 0, m0, q, w);
    const uint64_t out0 = fill_mod_add(row, l.sums[1].result, l.sums[1].limb(), mid0, m2, q, w);
    const uint64_t mid1 = fill_mod_add(row, l.sums[2].result, l.sums[2].limb(), 0, m3, q, w);
    const uint64_t out1 = fill_mod_add(row, l.sums[3].result, l.sums[3].limb(), mid1, m4, q, w);
    tb.store(row, r);
    // For k = 2 the labels are 1, 2 for the inputs, 3 for the term and 4, 5 for the outputs, the
    // same as in the main table. The k rows of a pair share the term's coefficients, so sel_b is
    // set on the first alone, and sel_hold_b on all but the last.
    const std::pair<uint64_t, uint64_t> values[] = {
        {l.col_a0, a0}, {l.col_a1, a1},         {l.col_b0, b0},         {l.col_b1, b1},
        {l.col_gamma, g}, {l.col_acc0_out, out0}, {l.col_acc1_out, out1}, {l.label_a, o + 1},
        {l.label_b, k + 1}, {l.label_out, k + 2 + o}, {l.pos_even, 2 * p}, {l.pos_odd, 2 * p + 1},
        {l.sel_active, 1}, {l.sel_b, o == 0}, {l.sel_out, 1}, {l.sel_hold_b, o + 1 < k}, {l.sel_step, r + 1 < used},
        {l.reg_write[o], 1}};
    for (const auto& [c, v] : values) tb.set(c, r, v);
    if (copy) {
      // The copy takes the label after the last output, 2k + 1, and like the term is sent once per
      // pair.
      tb.set(l.copy->first, r, o == 0 ? 2 * k + 2 : 0);
      tb.set(l.copy->second, r, o == 0);
    }
    regs[o] = {out0, out1};
  }
  return tb.take();
}

RingTrace ntt_mac_witness(const NttParams& params, const std::vector<std::vector<uint32_t>>& a,
                          const std::vector<uint32_t>& term) {
  const uint64_t k = params.mac_outputs;
  const std::optional<NttChiplet> chip = NttChiplet::create(params, k);
  // k = 0 passes without a term; the row loop then does not run and the trace stays zero.
  require(chip.has_value() && a.size() == k && (k == 0 || term.size() == 256), "NTT shape");
  const NttLayout& l = chip->layout;
  const ChipletDef def = chip->circuit.into_chiplet_def().value();
  const uint64_t w = l.coef_bits, used = 256 * k;
  const uint32_t q = params.q();
  TraceBuilder tb(def, chip->num_rows, l.expanded_columns);
  std::vector<uint64_t> regs(k, 0);
  for (uint64_t r = 0; r < used; ++r) {
    Row row(32 * l.expanded_columns);
    for (uint64_t o = 0; o < k; ++o) tb.set(l.reg[o], r, regs[o]);
    const uint64_t c = r / k, o = r % k;
    const uint64_t x = a[o].at(c), b = term.at(c);
    require(x < q && b < q, "coefficient not below q");
    // Forward mode on a multiply-accumulate row: v_x = a, v_y = b, the
    // accumulator 0 (one term), v_addend the product.
    const uint64_t v_a = 0;
    const uint64_t rem = fill_mul_mod(row, l.product, w, q, x, b);
    const uint64_t v_sum = fill_mod_add(row, l.v_sum, l.limb_sum, v_a, rem, q, w);
    // -rem modulo q. Adding q first keeps the unsigned subtraction from wrapping, and the
    // reduction maps rem = 0 to 0 rather than q.
    const uint64_t v_diff = (v_a + q - rem) % q;
    // The difference is shown as a sum, v_diff + rem = v_a, which also writes v_a's bits.
    // fill_mod_add range-checks only its result, so v_diff gets its own range borrows below.
    require(fill_mod_add(row, l.v_a, l.limb_diff, v_diff, rem, q, w) == v_a, "difference");
    Row& bits = row;
    bits.put(l.v_b, b, w);
    bits.put(l.v_x, x, w);
    bits.put(l.v_y, b, w);
    bits.put(l.v_addend, rem, w);
    bits.put(l.v_diff, v_diff, w);
    range_borrows(bits, l.diff_range_borrow, v_diff, q, w);
    tb.store(row, r);
    // With k = 4 the labels are 1 to 4, 5 for the term and 6 to 9 for the outputs. The term's
    // coefficient is emitted once for the k rows that share it.
    const std::pair<uint64_t, uint64_t> values[] = {
        {l.col_a, x},          {l.col_b, b},          {l.col_out1, v_sum},     {l.col_out2, v_diff},
        {l.label_a, o + 1},    {l.label_b, k + 1},    {l.label_out, k + 2 + o}, {l.pos_a, c},
        {l.pos_b, c},          {l.sel_mac, 1},        {l.sel_emit_a, 1},       {l.sel_emit_b, o == 0},
        {l.sel_emit_out1, 1},  {l.sel_hold_b, o + 1 < k}, {l.sel_step, r + 1 < used}, {l.reg_write[o], 1}};
    for (const auto& [col, v] : values) tb.set(col, r, v);
    regs[o] = v_sum;
  }
  return tb.take();
}

RingCells ring_cells(const RingTrace& t) {
  RingCells cells;
  // Sized once up front, so that the buffers stay in place while the columns point into them.
  cells.buffers.resize(t.types.size());
  for (size_t c = 0; c < t.types.size(); ++c) {
    std::vector<uint8_t>& b = cells.buffers[c];
    for (uint64_t r = 0; r < t.rows; ++r) {
      const uint64_t v = t.values[c][r];
      if (t.types[c] == ColumnType::Bit) {
        b.push_back(static_cast<uint8_t>(v));
      } else if (t.types[c] == ColumnType::B16) {
        // The integer's bits are read as a tower-form element and converted, then stored in the
        // host's byte order.
        const uint16_t cell = tower_to_b16(static_cast<uint16_t>(v));
        b.insert(b.end(), reinterpret_cast<const uint8_t*>(&cell), reinterpret_cast<const uint8_t*>(&cell) + 2);
      } else {
        const uint32_t cell = tower_to_b32(static_cast<uint32_t>(v));
        b.insert(b.end(), reinterpret_cast<const uint8_t*>(&cell), reinterpret_cast<const uint8_t*>(&cell) + 4);
      }
    }
    // Taken after the buffer's last insert, as growth could move its storage. The column borrows
    // these bytes, so the buffers must outlive it.
    cells.columns.push_back(TraceColumn::borrowed(t.types[c], b.data(), t.rows));
  }
  return cells;
}

}  // namespace morvat::test
