/*
 * Builds the constraint circuit for one SHA-256 compression, with r rounds laid side by side in a
 * row. A column declaration gives the expected types; create then allocates columns through the
 * circuit builder, fills the fixed ones, describes the bus tuple and pushes the roots. Within a
 * row, a window of eight state words and a growing message schedule slide from round to round,
 * pointing first at the row's inputs and then at cells committed by earlier rounds. Transition
 * roots carry the windows into the next row. Column order and root order are both relied on
 * elsewhere, since evaluation addresses roots by index. Finished layouts go into a mutex-guarded
 * cache shared by the definition factory and the layout lookup.
 */
#include "chiplets/hash/sha256_chiplet.h"

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/internal_fault.h"
#include "program/fixed_column.h"
#include "program/permutation_check.h"
#include "program/service_schema.h"

namespace morvat {

const std::array<uint32_t, 64> kSha256K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

constexpr const char* kInLabels[8] = {"sha256_in_0", "sha256_in_1", "sha256_in_2", "sha256_in_3",
                                      "sha256_in_4", "sha256_in_5", "sha256_in_6", "sha256_in_7"};
constexpr const char* kMsgLabels[16] = {"sha256_msg_0",  "sha256_msg_1",  "sha256_msg_2",  "sha256_msg_3",
                                        "sha256_msg_4",  "sha256_msg_5",  "sha256_msg_6",  "sha256_msg_7",
                                        "sha256_msg_8",  "sha256_msg_9",  "sha256_msg_10", "sha256_msg_11",
                                        "sha256_msg_12", "sha256_msg_13", "sha256_msg_14", "sha256_msg_15"};
constexpr const char* kOutLabels[8] = {"sha256_out_0", "sha256_out_1", "sha256_out_2", "sha256_out_3",
                                       "sha256_out_4", "sha256_out_5", "sha256_out_6", "sha256_out_7"};

// The zero test comes first because it guards the modulo. What passes is 1, 2, 4, 8 or 16, which
// also keeps r a valid index into the 17 entries of LayoutCache.
bool valid_rounds(uint64_t r) { return r != 0 && r <= 16 && 64 % r == 0; }

// Writes v into the low limb of c0 and leaves the rest as default construction gives it, which is
// enough for a flag or a 32-bit round constant.
B256 small_value(uint64_t v) {
  B256 b;
  b.c0.lo = v;
  return b;
}

// Takes one value for each row of a block, so callers pass exactly rows_per_block of them. The
// count of 1 and origin of 0 match the single block that create records in num_blocks.
FixedColumn block_cadence(uint64_t column, uint64_t rows_per_block, const std::vector<B256>& values) {
  FixedShapeKind::Cadence c;
  c.values = values;
  c.stride = rows_per_block;
  c.count = 1;
  c.origin = 0;
  return {{std::move(c)}, column};
}

// A word of the state or schedule window: its bits and its B32 view.
struct WindowWord {
  // Round arithmetic works on the bits; the row transitions use the view, where one root covers a
  // whole word instead of 32.
  ColRange bits;
  uint64_t view = 0;
};

Sha256Word word_cells(AstCell& ast, ColRange bits) { return Expr::cells(ast, bits); }

// Sigma1(e) and Sigma0(a): three-term Sums of rotations.
Sha256Word big_sigma(AstCell& ast, std::span<const Expr> x, unsigned p, unsigned q, unsigned s) {
  // Bit i of a right rotation by p is x[(i + p) % 32]: with p = 6, bit 30 comes from x[4]. Field
  // addition has characteristic 2, so the Sum acts as XOR on bits and stays linear, needing no
  // committed column.
  Sha256Word out;
  out.reserve(32);
  for (unsigned i = 0; i < 32; ++i) {
    const Expr terms[3] = {x[(i + p) % 32], x[(i + q) % 32], x[(i + s) % 32]};
    out.push_back(ast.sum(terms));
  }
  return out;
}

}  // namespace

Result<Sha256ColumnTypes> sha256_column_types(uint64_t r) {
  if (!valid_rounds(r)) return ProverError::protocol("sha256_chiplet", "rounds_per_row must divide 64 and be at most 16");
  Sha256ColumnTypes t;
  // The 32 are in (8), msg (16) and out (8). Each round adds one word each for a, e, w, ch, maj
  // and k, and ten carries, hence 16 r. With r = 4 that is 96 B32 columns and 3 Bit columns.
  t.types.assign(32 + 16 * r, ColumnType::B32);
  t.types.insert(t.types.end(), 3, ColumnType::Bit);
  // Must follow the order in which create adds its columns. With r = 4, carry starts at 52 and
  // runs for 40 columns, k starts at 92 and the Bit columns are 96, 97 and 98.
  t.group_starts = {0, 8, 24, 32, 32 + r, 32 + 2 * r, 32 + 3 * r, 32 + 4 * r, 32 + 5 * r, 32 + 15 * r,
                    32 + 16 * r, 33 + 16 * r, 34 + 16 * r};
  return t;
}

bool sha256_row_is_first(uint64_t row) { return row == 0; }
// Comparing row + 1 avoids subtracting from rows_per_block. With 4 rows a block, rows 0 to 2 pass
// here and row 3 is the last.
bool sha256_row_not_last(uint64_t rows_per_block, uint64_t row) { return row + 1 < rows_per_block; }
bool sha256_row_is_last(uint64_t rows_per_block, uint64_t row) { return row + 1 == rows_per_block; }

void constrain_lane_pairs32(AstCell& ast, std::span<const Expr> x, std::span<const Expr> y) {
  if (x.size() != 32 || y.size() != 32) internal_fault("constrain_lane_pairs32: words of 32 bits");
  // In characteristic 2 a sum vanishes exactly when its two terms are equal, so each root states
  // x_i = y_i.
  for (unsigned i = 0; i < 32; ++i) ast.push_root(ast.add(x[i], y[i]));
}

Sha256Word sha256_sigma_wiring(AstCell& ast, std::span<const Expr> x, unsigned p, unsigned q, unsigned s) {
  if (x.size() != 32) internal_fault("sha256_sigma_wiring: a word of 32 bits");
  Sha256Word out;
  out.reserve(32);
  for (unsigned i = 0; i < 32; ++i) {
    // A right shift brings in zeros at the top: with s = 10, bits 22 to 31 have no third term.
    // They use a two-term add, not a Sum with a zero, and that choice is part of the node
    // structure.
    if (i + s < 32) {
      const Expr terms[3] = {x[(i + p) % 32], x[(i + q) % 32], x[i + s]};
      out.push_back(ast.sum(terms));
    } else {
      out.push_back(ast.add(x[(i + p) % 32], x[(i + q) % 32]));
    }
  }
  return out;
}

Sha256Word add32_with_carries(AstCell& ast, std::span<const Expr> x, std::span<const Expr> y,
                              std::span<const Expr> z) {
  if (x.size() != 32 || y.size() != 32 || z.size() != 32) internal_fault("add32_with_carries: words of 32 bits");
  Sha256Word sum;
  sum.reserve(32);
  // Bit 0 has no carry in. Tracing 3 + 1: bit 0 gives 0 with z_0 = 1, bit 1 gives 1 + 0 + 1 = 0
  // with z_1 = 1, and bit 2 gives 1, so the result is 4.
  sum.push_back(ast.add(x[0], y[0]));
  ast.push_root(ast.add(z[0], ast.mul(x[0], y[0])));
  for (unsigned i = 1; i < 32; ++i) {
    const Expr zc = z[i - 1];
    const Expr terms[3] = {x[i], y[i], zc};
    sum.push_back(ast.sum(terms));
    // (x + c)(y + c) + c is the majority of x, y and c with a single multiplication. Reading c
    // from the committed z keeps the root at degree 2 when x and y are linear; otherwise the
    // degree would grow along the carry chain. z[31] is constrained too but enters no sum bit,
    // which gives the reduction modulo 2^32.
    const Expr xs = ast.add(x[i], zc);
    const Expr ys = ast.add(y[i], zc);
    const Expr carry = ast.add(ast.mul(xs, ys), zc);
    ast.push_root(ast.add(z[i], carry));
  }
  return sum;
}

Expr expr_sum(AstCell& ast, std::span<const Expr> terms) { return ast.sum(terms); }

Result<Sha256Chiplet> Sha256Chiplet::create(uint64_t num_rows, uint64_t r) {
  // Comes before the division below, since it rejects r = 0.
  Result<Sha256ColumnTypes> declared = sha256_column_types(r);
  if (!declared.ok()) return std::move(declared).error();
  const uint64_t rows_per_block = 64 / r;
  if (num_rows < rows_per_block)
    return ProverError::protocol("sha256_chiplet", "num_blocks must be 1..=num_rows / rows_per_block");
  Result<CircuitBuilder> made = CircuitBuilder::create("Sha256Chiplet", num_rows);
  if (!made.ok()) return std::move(made).error();
  CircuitBuilder b = std::move(made).value();

  Sha256Layout L;
  // The order of these calls must match group_starts. The comparison at the end sees column types
  // alone, and everything ahead of the three Bit columns is B32, so it would not notice two B32
  // groups trading places.
  L.in_bits = b.add_expanded_b32(8);
  L.in = b.alias_columns(L.in_bits.first_column, 8);
  L.msg_bits = b.add_expanded_b32(16);
  L.msg = b.alias_columns(L.msg_bits.first_column, 16);
  // Has no bit group, because out appears only in whole-word transition roots and on the bus.
  L.out = b.add_columns(8, ColumnType::B32);
  L.a_bits = b.add_expanded_b32(r);
  L.a = b.alias_columns(L.a_bits.first_column, r);
  L.e_bits = b.add_expanded_b32(r);
  L.e = b.alias_columns(L.e_bits.first_column, r);
  L.w_bits = b.add_expanded_b32(r);
  L.w = b.alias_columns(L.w_bits.first_column, r);
  L.ch_bits = b.add_expanded_b32(r);
  L.maj_bits = b.add_expanded_b32(r);
  // Stored round by round: adder j of round t owns word 10 t + j.
  L.carry_bits = b.add_expanded_b32(10 * r);
  L.k_bits = b.add_expanded_b32(r);
  L.k = b.alias_columns(L.k_bits.first_column, r);
  L.first = b.add_columns(1, ColumnType::Bit).start;
  L.not_last = b.add_columns(1, ColumnType::Bit).start;
  L.last = b.add_columns(1, ColumnType::Bit).start;

  // Fixed columns: the three Bit columns, then the round constants of each
  // round of the row.
  std::vector<B256> first_v, not_last_v, last_v;
  for (uint64_t j = 0; j < rows_per_block; ++j) {
    first_v.push_back(small_value(sha256_row_is_first(j)));
    not_last_v.push_back(small_value(sha256_row_not_last(rows_per_block, j)));
    last_v.push_back(small_value(sha256_row_is_last(rows_per_block, j)));
  }
  b.fixed_columns().push_back(block_cadence(L.first, rows_per_block, first_v));
  b.fixed_columns().push_back(block_cadence(L.not_last, rows_per_block, not_last_v));
  b.fixed_columns().push_back(block_cadence(L.last, rows_per_block, last_v));
  for (uint64_t t = 0; t < r; ++t) {
    std::vector<B256> kv;
    // Row j, round t of the row is round j r + t of the block: with r = 4, row 2 and t = 3 take
    // constant 11.
    for (uint64_t j = 0; j < rows_per_block; ++j) kv.push_back(small_value(kSha256K[j * r + t]));
    b.fixed_columns().push_back(block_cadence(L.k.at(t), rows_per_block, kv));
  }

  ServiceSchema schema;
  schema.bus_id = "sha256_rounds";
  schema.kind = BusKind::Permutation;
  std::vector<uint64_t> values;
  // Each Value slot is pushed together with its column so the two lists stay aligned. EmitRank
  // below adds a slot without a column, leaving 33 slots for 32 values.
  for (uint64_t i = 0; i < 8; ++i) schema.slots.push_back({ServiceSlot::Value{kInLabels[i]}}), values.push_back(L.in.at(i));
  for (uint64_t i = 0; i < 16; ++i)
    schema.slots.push_back({ServiceSlot::Value{kMsgLabels[i]}}), values.push_back(L.msg.at(i));
  for (uint64_t i = 0; i < 8; ++i)
    schema.slots.push_back({ServiceSlot::Value{kOutLabels[i]}}), values.push_back(L.out.at(i));
  schema.slots.push_back({ServiceSlot::EmitRank{}});
  Result<PermutationCheckSpec> sends = service_spec(schema, values, EmitSide::Service, L.first);
  if (!sends.ok()) return std::move(sends).error();
  b.permutation_checks().push_back({"sha256_rounds", std::move(sends).value()});

  AstCell& ast = b.ast();
  const Expr not_last = b.cell(L.not_last);
  const Expr last = b.cell(L.last);
  for (uint64_t i = 0; i < 16; ++i) word_cells(ast, L.msg_bits.bits(i));
  std::vector<WindowWord> state, schedule;
  // Positions 0 to 7 hold a to h. Both windows start at the row's own input cells.
  for (uint64_t k = 0; k < 8; ++k) state.push_back({L.in_bits.bits(k), L.in.at(k)});
  for (uint64_t i = 0; i < 16; ++i) schedule.push_back({L.msg_bits.bits(i), L.msg.at(i)});

  for (uint64_t t = 0; t < r; ++t) {
    const Sha256Word a = word_cells(ast, state[0].bits), bw = word_cells(ast, state[1].bits),
                     c = word_cells(ast, state[2].bits), d = word_cells(ast, state[3].bits),
                     e = word_cells(ast, state[4].bits), f = word_cells(ast, state[5].bits),
                     g = word_cells(ast, state[6].bits), h = word_cells(ast, state[7].bits);
    const Sha256Word kw = word_cells(ast, L.k_bits.bits(t));
    const Sha256Word ch = word_cells(ast, L.ch_bits.bits(t));
    const Sha256Word maj = word_cells(ast, L.maj_bits.bits(t));
    std::vector<Sha256Word> carry;
    for (uint64_t j = 0; j < 10; ++j) carry.push_back(word_cells(ast, L.carry_bits.bits(10 * t + j)));
    const Sha256Word wt = word_cells(ast, schedule[t].bits);

    Sha256Word ch_f, maj_f;
    // g + e (f + g) selects f where e is 1 and g where e is 0, with one product. Committing the
    // result lets it enter the adder as a linear term.
    for (unsigned i = 0; i < 32; ++i) ch_f.push_back(ast.add(g[i], ast.mul(e[i], ast.add(f[i], g[i]))));
    constrain_lane_pairs32(ast, ch, ch_f);
    // Majority with one product: for a = 1, b = 0, c = 1 it is 0 + 1 * 1 = 1, and when b equals
    // either neighbour the product is 0 and b remains.
    for (unsigned i = 0; i < 32; ++i) maj_f.push_back(ast.add(bw[i], ast.mul(ast.add(a[i], bw[i]), ast.add(bw[i], c[i]))));
    constrain_lane_pairs32(ast, maj, maj_f);
    const Sha256Word sig1 = big_sigma(ast, e, 6, 11, 25);
    // Adders 0 to 3 accumulate h, Sigma1(e), Ch, the round constant and the schedule word into t1;
    // adder 4 forms t2. The push order fixes root indices, and the evaluators expect round t to
    // start at root 480 t.
    const Sha256Word s1 = add32_with_carries(ast, h, sig1, carry[0]);
    const Sha256Word s2 = add32_with_carries(ast, s1, ch, carry[1]);
    const Sha256Word s3 = add32_with_carries(ast, s2, kw, carry[2]);
    const Sha256Word t1 = add32_with_carries(ast, s3, wt, carry[3]);
    const Sha256Word sig0 = big_sigma(ast, a, 2, 13, 22);
    const Sha256Word t2 = add32_with_carries(ast, sig0, maj, carry[4]);
    const Sha256Word e_new = add32_with_carries(ast, d, t1, carry[5]);
    const Sha256Word a_new = add32_with_carries(ast, t1, t2, carry[6]);
    // Binding the sums to committed cells lets the next round start from plain cells again, so
    // degrees do not build up across rounds.
    constrain_lane_pairs32(ast, word_cells(ast, L.e_bits.bits(t)), e_new);
    constrain_lane_pairs32(ast, word_cells(ast, L.a_bits.bits(t)), a_new);
    // Forms the word 16 places after wt from those at offsets 14, 9, 1 and 0. At round t the
    // schedule holds 16 + t words, so t + 14 is present. In a block's last row the new words lie
    // past W[63], and no transition carries them on.
    const Sha256Word w14 = word_cells(ast, schedule[t + 14].bits);
    const Sha256Word w9 = word_cells(ast, schedule[t + 9].bits);
    const Sha256Word w1 = word_cells(ast, schedule[t + 1].bits);
    const Sha256Word u1 = add32_with_carries(ast, sha256_sigma_wiring(ast, w14, 17, 19, 10), w9, carry[7]);
    const Sha256Word u2 = add32_with_carries(ast, u1, sha256_sigma_wiring(ast, w1, 7, 18, 3), carry[8]);
    const Sha256Word w_new = add32_with_carries(ast, u2, wt, carry[9]);
    constrain_lane_pairs32(ast, word_cells(ast, L.w_bits.bits(t)), w_new);

    const WindowWord na{L.a_bits.bits(t), L.a.at(t)}, ne{L.e_bits.bits(t), L.e.at(t)};
    // The braced list copies the old entries before the assignment replaces them. Old d and h drop
    // out, having been absorbed into the new e and a.
    state = {na, state[0], state[1], state[2], ne, state[4], state[5], state[6]};
    schedule.push_back({L.w_bits.bits(t), L.w.at(t)});
  }

  const std::string zero_when = "zero_when";
  for (uint64_t k = 0; k < 8; ++k) {
    const Expr fin = b.cell(state[k].view);
    const Expr out = b.cell(L.out.at(k));
    // The next row's input state must equal this row's final state. The not_last factor switches
    // the root off on the last row, which has no successor in the block.
    ast.push_root(ast.mul(not_last, ast.add(b.cell(L.in.at(k), true), fin)), zero_when);
    // Holds out constant down the block while the root below ties it to the final state on the
    // last row. Together they make the first row, the one offered on the bus, already show the
    // result.
    ast.push_root(ast.mul(not_last, ast.add(b.cell(L.out.at(k), true), out)), zero_when);
    ast.push_root(ast.mul(last, ast.add(out, fin)), zero_when);
  }
  for (uint64_t i = 0; i < 16; ++i) {
    // Moves the window on by r words. With r = 4, next msg 3 is this row's msg 7, and next msg 13
    // is w 1; with r = 16 all sixteen come from w.
    const uint64_t src = i + r < 16 ? L.msg.at(i + r) : L.w.at(i + r - 16);
    ast.push_root(ast.mul(not_last, ast.add(b.cell(L.msg.at(i), true), b.cell(src))), zero_when);
  }

  Result<ChipletCircuit> circuit = std::move(b).finish();
  if (!circuit.ok()) return std::move(circuit).error();
  if (circuit->definition.column_layout != declared->types)
    return ProverError::protocol("sha256_chiplet", "physical layout diverged from the circuit declaration");

  Sha256Chiplet chip;
  chip.circuit = std::move(circuit).value();
  chip.column_types = std::move(declared->types);
  chip.rounds_per_row = r;
  chip.group_starts = declared->group_starts;
  chip.layout = L;
  chip.num_rows = num_rows;
  chip.num_blocks = 1;
  return chip;
}

namespace {

// Layouts of the valid r, filled on first use.
struct LayoutCache {
  std::mutex lock;
  // Indexed directly by r, so entry 0 stays empty.
  std::array<std::optional<Sha256Layout>, 17> layouts;
};
LayoutCache& layout_cache() {
  static LayoutCache cache;
  return cache;
}

void remember_layout(uint64_t r, const Sha256Layout& layout) {
  LayoutCache& c = layout_cache();
  const std::lock_guard<std::mutex> hold(c.lock);
  // Two threads may build the same layout at once, since create runs outside the lock; the first
  // one stored stays. r must be at most 16, which callers ensure by storing only after create
  // succeeds.
  if (!c.layouts[r]) c.layouts[r] = layout;
}

}  // namespace

Result<ChipletDef> sha256_def_factory(uint64_t r) {
  // Replacing 0 by 1 only protects the division; create still receives the original r and returns
  // its error.
  Result<Sha256Chiplet> chip = Sha256Chiplet::create(64 / (r == 0 ? 1 : r) , r);
  if (!chip.ok()) return std::move(chip).error();
  remember_layout(r, chip->layout);
  return chip->circuit.into_chiplet_def();
}

std::optional<Sha256Layout> sha256_chiplet_layout(uint64_t r) {
  // An r that is not valid must not index the cache. It falls through to create, whose failure
  // becomes nullopt.
  if (valid_rounds(r)) {
    LayoutCache& c = layout_cache();
    const std::lock_guard<std::mutex> hold(c.lock);
    if (c.layouts[r]) return c.layouts[r];
  }
  const Result<Sha256Chiplet> chip = Sha256Chiplet::create(64 / (r == 0 ? 1 : r), r);
  if (!chip.ok()) return std::nullopt;
  remember_layout(r, chip->layout);
  return chip->layout;
}

}  // namespace morvat
