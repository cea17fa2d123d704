/*
 * Assembles the definition of a table whose roots tie the state bits of one row to the round
 * function of the row before. keccak_def_factory drives the rest: it builds the bus spec, the
 * constraint arena and the fixed columns, validates them together with the expander, and then
 * moves them into the result. The expander and the column types are process-wide values published
 * on first use, while the other pieces are built afresh on each call.
 */
#include "chiplets/hash/keccak_chiplet.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chiplets/hash/keccak_constants.h"
#include "platform/internal_fault.h"
#include "program/bus_rules.h"
#include "program/constraint_ast.h"
#include "program/fixed_column.h"
#include "program/ordered_buses.h"

namespace morvat {

namespace {

constexpr std::array<const char*, 25> kLaneLabels = {
    "keccak_lane_0",  "keccak_lane_1",  "keccak_lane_2",  "keccak_lane_3",  "keccak_lane_4",
    "keccak_lane_5",  "keccak_lane_6",  "keccak_lane_7",  "keccak_lane_8",  "keccak_lane_9",
    "keccak_lane_10", "keccak_lane_11", "keccak_lane_12", "keccak_lane_13", "keccak_lane_14",
    "keccak_lane_15", "keccak_lane_16", "keccak_lane_17", "keccak_lane_18", "keccak_lane_19",
    "keccak_lane_20", "keccak_lane_21", "keccak_lane_22", "keccak_lane_23", "keccak_lane_24",
};

// Publishes a process-wide value built on first use: several workers may
// build one at once, the first compare-and-swap wins and the others free
// theirs. Never freed, so no exit-time destructor races a running proof.
template <class T, class Build>
const T& publish_once(std::atomic<const T*>& slot, Build&& build) {
  // Acquire pairs with the release half of the exchange below, so a thread that sees the pointer
  // also sees the finished object.
  if (const T* p = slot.load(std::memory_order_acquire)) return *p;
  auto mine = std::make_unique<const T>(build());
  const T* expected = nullptr;
  // Ownership is given up only after the slot has taken the pointer. On failure the exchange
  // stores the winner's pointer in expected, and mine frees the losing copy on return.
  if (slot.compare_exchange_strong(expected, mine.get(), std::memory_order_acq_rel, std::memory_order_acquire))
    return *mine.release();
  return *expected;
}

std::atomic<const VirtualExpander*> g_expander{nullptr};
std::atomic<const std::vector<ColumnType>*> g_column_types{nullptr};

B256 bit_value(bool b) { return b ? B256::one() : B256::zero(); }

// Tabulates the predicate over one 25-row block starting at row 0. Predicates that depend on the
// row alone ignore m.
FixedColumn cadence_column(uint64_t column, bool (*pred)(uint64_t, uint64_t), uint64_t m) {
  FixedShapeKind::Cadence c;
  c.stride = kKeccakBlockRows;
  c.count = 1;
  c.origin = 0;
  c.values.reserve(kKeccakBlockRows);
  for (uint64_t r = 0; r < kKeccakBlockRows; ++r) c.values.push_back(bit_value(pred(m, r)));
  return {{std::move(c)}, column};
}

// The constraint arena in the order the definition fixes: the selector cell;
// the column parities C[x][z] with their cells; the theta outputs T[x][y][z];
// then root by root chi, the next-row cell, the round-constant flags of lane
// (0, 0) and the gated root.
ConstraintAst build_keccak_ast() {
  ConstraintAst ast;
  const uint32_t s = ast.intern_cell(kKeccakRoundActiveColumn, false);
  std::array<uint32_t, 5 * 64> c{};
  for (unsigned x = 0; x < 5; ++x)
    for (unsigned z = 0; z < 64; ++z) {
      std::vector<uint32_t> cells(5);
      for (unsigned y = 0; y < 5; ++y) cells[y] = ast.intern_cell(keccak_bit_column(x, y, z), false);
      c[64 * x + z] = ast.push(AstNode::sum(std::move(cells)));
    }
  std::array<uint32_t, 1600> t{};
  for (unsigned x = 0; x < 5; ++x)
    for (unsigned y = 0; y < 5; ++y)
      for (unsigned z = 0; z < 64; ++z) {
        const uint32_t a = ast.intern_cell(keccak_bit_column(x, y, z), false);
        const uint32_t cm = c[64 * ((x + 4) % 5) + z];
        // Adding 4 and 63 steps back by one modulo 5 and 64 without going below zero. For x = 0, z
        // = 0 the two parities are c[256] (column 4, bit 0) and c[127] (column 1, bit 63).
        const uint32_t cp = c[64 * ((x + 1) % 5) + (z + 63) % 64];
        t[keccak_root_index(x, y, z)] = ast.push(AstNode::sum({a, cm, cp}));
      }
  // B_k of root (X, Y, z): lane (X + k, Y) after rho and pi, read from the
  // theta output of lane (X + k + 3Y, X + k).
  auto b_node = [&](unsigned X, unsigned Y, unsigned z, unsigned k) {
    // For root (0, 1) and k = 0 this gives lane (3, 0), whose rho offset is 28, so output bit 0
    // reads theta bit 36.
    const unsigned sx = (X + k + 3 * Y) % 5, sy = (X + k) % 5;
    const unsigned sz = (z + 64 - keccak_rotation(sx, sy)) % 64;
    return t[keccak_root_index(sx, sy, sz)];
  };
  for (unsigned X = 0; X < 5; ++X)
    for (unsigned Y = 0; Y < 5; ++Y)
      for (unsigned z = 0; z < 64; ++z) {
        const uint32_t b0 = b_node(X, Y, z, 0), b1 = b_node(X, Y, z, 1), b2 = b_node(X, Y, z, 2);
        const uint32_t prod = ast.push(AstNode::mul(b1, b2));
        // Chi is b0 + (1 + b1) b2. In characteristic 2 it expands to b0 + b2 + b1 b2, which needs
        // one product and no constant node.
        const uint32_t chi = ast.push(AstNode::sum({b0, b2, prod}));
        const uint32_t n = ast.intern_cell(keccak_bit_column(X, Y, z), true);
        std::vector<uint32_t> flags;
        // On round row r only flag r is one, so the sum of the selected flags equals bit z of
        // round constant r. Bits that are zero in every constant leave the list empty and take the
        // two-term body.
        if (X == 0 && Y == 0)
          for (unsigned m = 0; m < kKeccakRounds; ++m)
            if ((kKeccakRoundConstants[m] >> z) & 1) flags.push_back(ast.intern_cell(kKeccakRoundFlagColumn + m, false));
        uint32_t body;
        if (flags.empty()) {
          body = ast.push(AstNode::add(n, chi));
        } else {
          const uint32_t f = ast.push(AstNode::sum(std::move(flags)));
          body = ast.push(AstNode::sum({n, chi, f}));
        }
        // The selector is one on rows 0 to 23. Row 24 holds the final state and has no successor
        // within its block, so its transition must not be enforced.
        ast.add_root(ast.push(AstNode::mul(s, body)), std::string("zero_when"));
      }
  return ast;
}

}  // namespace

std::string KeccakChiplet::name() { return "KeccakChiplet"; }

const VirtualExpander& KeccakChiplet::expander() {
  return publish_once(g_expander, [] {
    Result<VirtualExpander> done = keccak_expander(VirtualExpander{}, 0).finish();
    if (!done.ok()) internal_fault("KeccakChiplet expander: " + done.error().message());
    return std::move(done).value();
  });
}

std::span<const ColumnType> keccak_column_types() {
  const std::vector<ColumnType>& types = publish_once(g_column_types, [] {
    std::vector<ColumnType> t(25, ColumnType::B64);
    t.push_back(ColumnType::B32);
    t.push_back(ColumnType::Bit);
    t.push_back(ColumnType::Bit);
    return t;
  });
  return types;
}

VirtualExpander keccak_expander(VirtualExpander builder, uint64_t first_lane) {
  // The order of these calls fixes the virtual positions. From an empty builder, 25 * 64 lane bits
  // fill 0 to 1599, the 32 flag bits follow, the whole lanes start at 1632 and the controls land
  // on 1657 and 1658. The reused lanes add no physical columns, which leaves 25 + 1 + 2 = 28.
  return std::move(builder)
      .expand_bits(25, ColumnType::B64)
      .expand_bits(1, ColumnType::B32)
      .reuse_pass_through(first_lane, 25)
      .control_bits(2);
}

ServiceSchema keccak_service_schema() {
  ServiceSchema schema;
  schema.bus_id = "keccak_link";
  schema.kind = BusKind::Permutation;
  for (const char* label : kLaneLabels) schema.slots.push_back({ServiceSlot::Value{label}});
  schema.slots.push_back({ServiceSlot::EmitRank{}});
  return schema;
}

PermutationCheckSpec keccak_link_spec() {
  std::array<uint64_t, 25> columns{};
  // Column i must carry the lane that label i names in the schema, so both lists run in lane
  // order.
  for (uint64_t i = 0; i < 25; ++i) columns[i] = kKeccakLaneColumn + i;
  Result<PermutationCheckSpec> sends =
      service_spec(keccak_service_schema(), columns, EmitSide::Service, kKeccakLinkSelectColumn);
  if (!sends.ok()) internal_fault("service slots match the responder columns");
  return std::move(sends).value();
}

void keccak_check_rows(uint64_t num_rows, uint64_t blocks) {
  if (num_rows == 0 || (num_rows & (num_rows - 1)) != 0) internal_fault("num_rows must be a power of two");
  // A product that would overflow saturates to UINT64_MAX, which exceeds every power of two a
  // uint64_t can hold, so the size check below still rejects it. One block needs 25 rows and fits
  // in 32; two need 50 and therefore 64.
  const uint64_t needed = blocks > UINT64_MAX / kKeccakBlockRows ? UINT64_MAX : kKeccakBlockRows * blocks;
  if (needed > num_rows)
    internal_fault(std::to_string(blocks) + " blocks need " + std::to_string(needed) + " rows, the table holds " +
                   std::to_string(num_rows));
}

bool keccak_row_is_round(uint64_t row) { return row < kKeccakRounds; }
bool keccak_row_is_edge(uint64_t row) { return row == 0 || row == kKeccakRounds; }
// The B32 flag cell expands to 32 bits but there are 24 rounds, so for m from 24 to 31 the
// predicate is false on every row.
bool keccak_row_is_round_r(uint64_t m, uint64_t row) { return m < kKeccakRounds && row == m; }

Result<ChipletDef> keccak_def_factory() {
  keccak_check_rows(32, 1);
  PermutationCheck link{"keccak_link", keccak_link_spec()};
  if (Status s = check_clock_waiver(link.spec); !s.ok()) return std::move(s).error();

  ConstraintAst ast = build_keccak_ast();

  std::vector<FixedColumn> fixed;
  fixed.reserve(2 + 32);
  fixed.push_back(cadence_column(kKeccakRoundActiveColumn, [](uint64_t, uint64_t r) { return keccak_row_is_round(r); }, 0));
  fixed.push_back(cadence_column(kKeccakLinkSelectColumn, [](uint64_t, uint64_t r) { return keccak_row_is_edge(r); }, 0));
  // All 32 flag bits become fixed columns, including the last eight, which are zero throughout the
  // block.
  for (uint64_t m = 0; m < 32; ++m) fixed.push_back(cadence_column(kKeccakRoundFlagColumn + m, keccak_row_is_round_r, m));

  std::vector<PermutationCheck> checks{std::move(link)};
  if (Status s = check_bus_selectors(checks, fixed); !s.ok()) return std::move(s).error();
  const VirtualExpander& expander = KeccakChiplet::expander();
  if (Status s = validate_fixed_columns(fixed, expander.virtual_layout, false, 0); !s.ok()) return std::move(s).error();
  const OrderedBusTable table{TableHeight::unknown(), checks, fixed};
  // The validations read checks and fixed, so both may be moved into the definition only after the
  // last of them has passed.
  if (Status s = validate_ordered_buses({&table, 1}); !s.ok()) return std::move(s).error();
  const std::span<const ColumnType> types = keccak_column_types();
  if (types.size() != expander.num_physical)
    return ProverError::protocol("keccak_chiplet", "physical layout diverged from the expander");

  ChipletDef def;
  def.name = KeccakChiplet::name();
  def.num_columns = kKeccakNumColumns;
  def.constraint_ast = std::move(ast);
  def.column_layout.assign(types.begin(), types.end());
  def.virtual_column_layout = expander.virtual_layout;
  def.fixed_columns = std::move(fixed);
  def.virtual_expander = expander;
  def.permutation_checks = std::move(checks);
  return def;
}

}  // namespace morvat
