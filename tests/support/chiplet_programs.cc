/*
 * Builds complete test instances in which a main table requests results over a bus from one or
 * more chiplet tables, together with traces for both sides. Each build function draws inputs from
 * a generator seeded by the caller, so equal arguments give equal instances. It runs a witness
 * builder to fill the chiplet traces, and collects the same inputs and outputs as rows for the
 * main table, in the order the chiplets emit them. main_side then adds the selector, its
 * constraint and the bus request. Failures to build a definition or a request are thrown as
 * exceptions.
 */
#include "tests/support/chiplet_programs.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include "chiplets/arith/arithmetic_chiplet.h"
#include "chiplets/arith/int_arith_layout.h"
#include "chiplets/arith/modexp_chiplet.h"
#include "chiplets/hash/keccak_chiplet.h"
#include "chiplets/hash/sha256_chiplet.h"
#include "program/service_schema.h"
#include "tests/support/int_arith_witness.h"
#include "tests/support/keccak_witness.h"
#include "tests/support/modexp_witness.h"
#include "tests/support/sha256_witness.h"
#include "tests/support/test_program.h"

namespace morvat::test {
namespace {

// Gives the cells in the machine's own byte order, so T must be trivially copyable.
template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<uint8_t> out(v.size() * sizeof(T));
  // An empty vector may have a null data pointer, which memcpy does not accept even for zero
  // bytes.
  if (!out.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Returns the smallest exponent whose power of two is at least rows: 25 gives 5, 32 gives 5, and
// both 0 and 1 give 0. The argument must not exceed 2^63, or the shift would run past the width of
// the type.
uint64_t vars_of(uint64_t rows) {
  uint64_t vars = 0;
  while ((uint64_t{1} << vars) < rows) ++vars;
  return vars;
}

// An owned copy of borrowed witness columns.
ColumnTrace owned_copy(uint64_t num_rows, const std::vector<TraceColumn>& columns) {
  std::vector<ColumnType> types;
  std::vector<std::vector<uint8_t>> cells;
  for (const TraceColumn& c : columns) {
    types.push_back(c.col_type());
    // The column only points at its cells, so the bytes are copied to let the trace outlive the
    // witness.
    const uint8_t* d = static_cast<const uint8_t*>(c.data());
    cells.emplace_back(d, d + c.size_bytes());
  }
  return owned_trace(vars_of(num_rows), types, cells);
}

// Rows of B32 word cells: main column c holds tuples[j][c] on row j.
std::vector<std::vector<uint8_t>> word_rows(const std::vector<std::vector<uint32_t>>& tuples, uint64_t rows) {
  std::vector<std::vector<uint8_t>> cells;
  // Turns a list of tuples into a list of columns. There must be at least one tuple, all of the
  // same width, and no more tuples than rows. Rows after the last tuple stay zero.
  for (size_t c = 0; c < tuples[0].size(); ++c) {
    std::vector<uint32_t> col(rows, 0);
    for (size_t j = 0; j < tuples.size(); ++j) col[j] = sha256_word_cell(tuples[j][c]);
    cells.push_back(bytes_of(col));
  }
  return cells;
}

// The main table's height: the emitted rows, at least 8.
uint64_t main_vars_for(uint64_t emitted) { return vars_of(std::max<uint64_t>(emitted, 8)); }

// The main table of tuple columns plus sel; `columns` holds the tuple cells,
// already 2^main_vars rows each, zero past `emitted`.
ChipletProgram main_side(std::string name, uint64_t main_vars, uint64_t emitted, std::vector<ColumnType> types,
                         std::vector<std::vector<uint8_t>> cells, const ServiceSchema& schema, std::vector<ChipletDef> defs,
                         std::vector<ColumnTrace> chiplet_traces) {
  const uint64_t rows = uint64_t{1} << main_vars;
  // With no emitted row there is nothing to request, and with more than the table holds the
  // selector loop below would write past its end.
  if (emitted == 0 || emitted > rows) throw std::invalid_argument("main_side: emitted rows do not fit");
  // The selector is appended after the tuple, so its index is the tuple width, read before types
  // grows. With 25 lanes it is column 25.
  const uint64_t sel = types.size();
  std::vector<uint64_t> values(sel);
  // Value slot i of the service reads main column i, so the callers must order their columns as
  // the schema orders its slots.
  for (uint64_t i = 0; i < sel; ++i) values[i] = i;
  types.push_back(ColumnType::Bit);
  std::vector<uint8_t> sel_cells(rows, 0);
  for (uint64_t i = 0; i < emitted; ++i) sel_cells[i] = 1;
  cells.push_back(std::move(sel_cells));

  Program p;
  p.name = std::move(name);
  p.column_layout = types;
  p.virtual_column_layout = types;
  p.num_columns = types.size();
  {
    ConstraintAst& ast = p.constraint_ast;
    const uint32_t s = ast.intern_cell(sel, false);
    // Over a binary field s * s + s equals s * (s + 1), which vanishes only at 0 and 1. This is
    // the table's one constraint: the link between inputs and outputs is left to the bus.
    ast.add_root(ast.push(AstNode::add(ast.push(AstNode::mul(s, s)), s)), "sel is a bit");
  }
  // A cadence of the value one with stride 1, repeated emitted times from origin 0, describes the
  // same column as sel_cells. With 11 emitted rows out of 16, rows 0 to 10 hold one and the rest
  // zero. The two must change together.
  p.fixed_columns = {{FixedShapeKind{FixedShapeKind::Cadence{{B256::one()}, 1, emitted, 0}}, sel}};
  Result<PermutationCheckSpec> request = service_spec(schema, values, EmitSide::Request, sel);
  if (!request) throw std::runtime_error(request.error().message());
  p.permutation_checks = {{schema.bus_id, std::move(request).value()}};
  p.chiplet_defs = std::move(defs);
  return ChipletProgram{std::move(p), owned_trace(main_vars, types, cells), std::move(chiplet_traces)};
}

}  // namespace

// Adapts a definition to a number of blocks by setting the repeat count of each cadence column.
// Fixed columns of other shapes are left as they are, and the caller's definition is untouched
// because it is passed by value.
ChipletDef with_blocks(ChipletDef def, uint64_t blocks) {
  for (FixedColumn& f : def.fixed_columns) {
    const auto* cadence = f.shape.get_if<FixedShapeKind::Cadence>();
    if (cadence == nullptr) continue;
    // The cadence is changed in a copy, since the pointer is read-only and refers into the shape
    // that is about to be replaced.
    FixedShapeKind::Cadence c = *cadence;
    c.count = blocks;
    f.shape = std::move(c);
  }
  return def;
}

ChipletProgram build_keccak_program(uint64_t seed, uint64_t count, uint64_t blocks) {
  if (count == 0 || blocks == 0) throw std::invalid_argument("build_keccak_program: no permutation");
  std::mt19937_64 g(seed);
  Result<ChipletDef> factory_def = keccak_def_factory();
  if (!factory_def) throw std::runtime_error(factory_def.error().message());
  const ChipletDef def = with_blocks(std::move(factory_def).value(), blocks);
  const std::span<const ColumnType> chiplet_types = keccak_column_types();
  // A block takes 25 rows and the table has at least 32: one block gives 32 rows, and two blocks
  // need 50 and so give 64.
  const uint64_t table_rows = uint64_t{1} << vars_of(std::max<uint64_t>(32, 25 * blocks));
  // Each permutation emits twice, once for its input and once for its output. One table of 3
  // blocks emits 6 rows, which the minimum raises to a main table of 8.
  const uint64_t main_vars = main_vars_for(2 * count * blocks);
  const uint64_t rows = uint64_t{1} << main_vars;
  std::vector<std::vector<uint64_t>> lanes(25, std::vector<uint64_t>(rows, 0));
  std::vector<ChipletDef> defs;
  std::vector<ColumnTrace> traces;
  for (uint64_t k = 0; k < count; ++k) {
    std::vector<KeccakState> in(blocks);
    for (auto& s : in)
      for (auto& lane : s) lane = g();
    const KeccakWitness w = keccak_witness(in, table_rows);
    // The columns must be pushed in the order of keccak_column_types: the lanes, then the round
    // flags, the active flag and the link selector. The last two already hold one byte per cell.
    std::vector<std::vector<uint8_t>> chiplet_cells;
    for (const auto& lane : w.lanes) chiplet_cells.push_back(bytes_of(lane));
    chiplet_cells.push_back(bytes_of(w.round_flags));
    chiplet_cells.push_back(w.round_active);
    chiplet_cells.push_back(w.link_select);
    traces.push_back(owned_trace(vars_of(w.num_rows), chiplet_types, chiplet_cells));
    // Definition k belongs to trace k, so both lists grow once per iteration.
    defs.push_back(def);
    // Block b emits its input (row 25b), then its output (row 25b + 24).
    for (uint64_t b = 0; b < blocks; ++b) {
      // Tables come one after another, each with 2 * blocks rows. With 3 blocks per table, block 2
      // of table 1 starts at 2 * (3 + 2) = 10, so its input is on main row 10 and its output on
      // row 11.
      const uint64_t j = 2 * (k * blocks + b);
      for (unsigned i = 0; i < 25; ++i) {
        lanes[i][j] = w.lanes[i][25 * b];
        lanes[i][j + 1] = w.lanes[i][25 * b + 24];
      }
    }
  }
  std::vector<std::vector<uint8_t>> cells;
  for (const auto& l : lanes) cells.push_back(bytes_of(l));
  return main_side("keccak_program", main_vars, 2 * count * blocks, std::vector<ColumnType>(25, ColumnType::B64),
                   std::move(cells), keccak_service_schema(), std::move(defs), std::move(traces));
}

ChipletProgram build_int_arith_program(uint64_t w, uint64_t seed) {
  std::mt19937_64 g(seed);
  // Shifting a 64-bit value by 64 is undefined, so the full width has its own case. For w = 8 the
  // mask is 255.
  const uint64_t mask = w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
  // The fixed cases cover an all-ones operand, the pair 3 and 5 in both orders under opcode 5, and
  // two zero operands. One random pair for each opcode from 0 to 5 follows, which makes 11
  // operations and leaves 5 of the 16 rows as padding.
  std::vector<IntOp> ops = {{0, mask, 1}, {1, 3, 5}, {5, 3, 5}, {5, 5, 3}, {4, 0, 0}};
  for (uint64_t op = 0; op < 6; ++op) ops.push_back({op, g() & mask, g() & mask});
  constexpr uint64_t kRows = 16;
  const IntArithWitness wit = int_arith_witness(w, ops, kRows);
  Result<IntArithmeticLayout> layout = IntArithmeticLayout::compute(w, kRows, ops.size());
  if (!layout) throw std::runtime_error(layout.error().message());
  Result<ChipletDef> def = ArithmeticChiplet::chiplet_def(*layout);
  if (!def) throw std::runtime_error(def.error().message());
  const std::vector<ColumnType> chiplet_types = physical_column_layout(*layout);
  ColumnTrace chiplet = owned_trace(vars_of(kRows), chiplet_types, wit.cells);

  // a, b, result and opcode are physical columns 0, 1, 2 and 4; the chiplet
  // emits its first ops.size() rows.
  std::vector<std::vector<uint8_t>> cells;
  std::vector<ColumnType> types;
  for (uint64_t col : {0, 1, 2, 4}) {
    cells.push_back(wit.cells[col]);
    types.push_back(chiplet_types[col]);
  }
  // The four value slots match the order in which the columns were copied above. The rank slot has
  // no main column of its own.
  ServiceSchema schema;
  schema.bus_id = "int_arith_link";
  schema.kind = BusKind::Permutation;
  schema.slots = {{ServiceSlot::Value{"zorna_val_a"}},
                  {ServiceSlot::Value{"zorna_val_b"}},
                  {ServiceSlot::Value{"zorna_val_res"}},
                  {ServiceSlot::Value{"zorna_opcode"}},
                  {ServiceSlot::EmitRank{}}};
  // Rows past the operations are zero in the main table as well.
  for (size_t c = 0; c < cells.size(); ++c) {
    // The cell width is recovered from the column's size: 128 bytes over 16 rows is 8 bytes per
    // cell, so with 11 operations the bytes from 88 on are cleared.
    const size_t cell = cells[c].size() / kRows;
    std::fill(cells[c].begin() + static_cast<ptrdiff_t>(ops.size() * cell), cells[c].end(), 0);
  }
  std::vector<ColumnTrace> traces;
  traces.push_back(std::move(chiplet));
  return main_side("int_arith_program", vars_of(kRows), ops.size(), std::move(types), std::move(cells), schema,
                   {std::move(def).value()}, std::move(traces));
}

ChipletProgram build_sha256_program(uint64_t r, uint64_t seed, uint64_t count, uint64_t blocks) {
  if (count == 0 || blocks == 0) throw std::invalid_argument("build_sha256_program: no compression");
  std::mt19937_64 g(seed);
  Result<ChipletDef> factory_def = sha256_def_factory(r);
  if (!factory_def) throw std::runtime_error(factory_def.error().message());
  const ChipletDef def = with_blocks(std::move(factory_def).value(), blocks);
  // A block takes 64 / r rows, so r must not be zero. With r = 2 and 3 blocks, 96 rows are rounded
  // up to 128.
  const uint64_t table_rows = uint64_t{1} << vars_of(64 / r * blocks);
  std::vector<ChipletDef> defs;
  std::vector<ColumnTrace> traces;
  std::vector<std::vector<uint32_t>> tuples;
  for (uint64_t k = 0; k < count; ++k) {
    std::vector<std::pair<Sha256State, Sha256Block>> in(blocks);
    for (auto& [state, msg] : in) {
      for (auto& x : state) x = static_cast<uint32_t>(g());
      for (auto& x : msg) x = static_cast<uint32_t>(g());
    }
    const Sha256Witness w = sha256_witness(in, r, table_rows);
    // The witness is destroyed at the end of the iteration, so its columns are copied before they
    // are stored.
    traces.push_back(owned_copy(table_rows, w.columns()));
    defs.push_back(def);
    for (const auto& [state, msg] : in) {
      // The rounds are computed again from the inputs to obtain the output. A tuple is the 8 state
      // words, the 16 message words and the 8 words of state[64], 32 in all.
      const Sha256Rounds rounds = sha256_rounds(state, msg);
      std::vector<uint32_t> tuple(state.begin(), state.end());
      tuple.insert(tuple.end(), msg.begin(), msg.end());
      tuple.insert(tuple.end(), rounds.state[64].begin(), rounds.state[64].end());
      tuples.push_back(std::move(tuple));
    }
  }
  ServiceSchema schema;
  schema.bus_id = "sha256_rounds";
  schema.kind = BusKind::Permutation;
  // One value slot per tuple word, so the schema's width follows the tuples and agrees with the
  // columns main_side numbers.
  for (size_t i = 0; i < tuples[0].size(); ++i) schema.slots.push_back({ServiceSlot::Value{"word"}});
  schema.slots.push_back({ServiceSlot::EmitRank{}});
  const uint64_t main_vars = main_vars_for(count * blocks);
  return main_side("sha256_program", main_vars, count * blocks, std::vector<ColumnType>(tuples[0].size(), ColumnType::B32),
                   word_rows(tuples, uint64_t{1} << main_vars), schema, std::move(defs), std::move(traces));
}

ChipletProgram build_modexp_program(uint64_t seed, uint64_t count) {
  std::mt19937_64 g(seed);
  std::optional<ChipletDef> def = modexp_def_factory();
  if (!def) throw std::runtime_error("modexp: the catalogue definition does not build");
  std::vector<ChipletDef> defs;
  std::vector<ColumnTrace> traces;
  std::vector<std::vector<uint32_t>> tuples;
  for (uint64_t k = 0; k < count; ++k) {
    Limbs2048 n{}, base{};
    for (auto& x : n) x = static_cast<uint32_t>(g());
    // Makes the modulus odd. Limb 0 is the least significant.
    n[0] |= 1;
    // Sets the top bit so that the modulus has the full 2048 bits. With the top bit of the base
    // cleared below, the base is under 2^2047 and therefore smaller than the modulus, with no
    // reduction needed.
    n[63] |= 0x80000000u;
    for (auto& x : base) x = static_cast<uint32_t>(g());
    base[63] &= 0x7fffffffu;
    const ModexpWitness w = modexp_witness(base, n);
    traces.push_back(owned_copy(1024, w.columns()));
    defs.push_back(*def);
    // The result is computed apart from the witness columns. The tuple is then modulus, base and
    // result, 3 * 64 = 192 limbs.
    const Limbs2048 result = modexp_65537(base, n);
    std::vector<uint32_t> tuple(n.begin(), n.end());
    tuple.insert(tuple.end(), base.begin(), base.end());
    tuple.insert(tuple.end(), result.begin(), result.end());
    tuples.push_back(std::move(tuple));
  }
  ServiceSchema schema;
  schema.bus_id = "bignum_modexp";
  schema.kind = BusKind::Permutation;
  for (size_t i = 0; i < tuples[0].size(); ++i) schema.slots.push_back({ServiceSlot::Value{"limb"}});
  schema.slots.push_back({ServiceSlot::EmitRank{}});
  // Each exponentiation emits a single row, so up to 8 of them share the minimum main table of 8
  // rows.
  const uint64_t main_vars = main_vars_for(count);
  return main_side("modexp_program", main_vars, count, std::vector<ColumnType>(tuples[0].size(), ColumnType::B32),
                   word_rows(tuples, uint64_t{1} << main_vars), schema, std::move(defs), std::move(traces));
}

}  // namespace morvat::test
