/*
 * Checks the Keccak table against outside answers: hashlib digests, literal values and plain
 * integer states. The trace generator comes first because the last test leans on it: its
 * permutation is compared with known results and its cells are read back bit by bit. The
 * definition's columns, fixed shapes, link and constraint trees are pinned to literal numbers.
 * Finally a generated trace goes through the table's column sources into the evaluator, where
 * valid rows must give zero and a flipped bit must not. A block takes 25 rows: the input state,
 * then the state after each of 24 rounds.
 */
#include "chiplets/hash/keccak_chiplet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chiplets/hash/keccak_constants.h"
#include "program/ast_evaluator.h"
#include "program/chiplet_def.h"
#include "program/table_column_sources.h"
#include "sumcheck/packed_bits.h"
#include "tests/support/b3sum.h"  // hex
#include "tests/support/chiplet_rows.h"
#include "tests/support/keccak_witness.h"

namespace morvat {
namespace {

using test::KeccakState;

// hashlib's digest of the bytes: "sha3_256" or "shake_128" with n bytes out.
std::string hashlib_hex(const std::string& algo, const std::vector<uint8_t>& msg, size_t n) {
  // SHAKE has no fixed digest size, so hexdigest takes n there; for SHA3 n is ignored and the
  // length follows from the algorithm.
  const std::string digest = algo.rfind("shake", 0) == 0 ? "hexdigest(" + std::to_string(n) + ")" : "hexdigest()";
  const std::string cmd = "python3 -c \"import hashlib,sys; print(hashlib." + algo + "(bytes.fromhex('" +
                          test::hex(msg) + "'))." + digest + ")\"";
  std::string out;
  // If the command cannot start or python3 is absent, the result is an empty string, and the
  // caller's comparison fails instead of being skipped.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[1024];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The generator's permutation drives a sponge whose digests equal hashlib's:
// single blocks, a block boundary, and several chained blocks, for SHA3-256
// (rate 136) and SHAKE128 (rate 168, squeezing past one block).
TEST(KeccakWitness, SpongesMatchHashlib) {
  std::mt19937_64 rng(7);
  struct Case {
    const char* algo;
    size_t rate;
    uint8_t pad;
    size_t len;
    size_t out;
  };
  // 135 bytes leave one free byte in a 136-byte block, so both ends of the padding share it; 136
  // bytes fill the block and push the padding into another. 600 bytes take five blocks.
  const Case cases[] = {
      {"sha3_256", 136, 0x06, 0, 32},   {"sha3_256", 136, 0x06, 3, 32},   {"sha3_256", 136, 0x06, 135, 32},
      {"sha3_256", 136, 0x06, 136, 32}, {"sha3_256", 136, 0x06, 600, 32}, {"shake_128", 168, 0x1f, 0, 32},
      {"shake_128", 168, 0x1f, 100, 32}, {"shake_128", 168, 0x1f, 500, 400},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> msg = random_bytes(rng, c.len);
    const test::SpongeRun run = test::keccak_sponge(msg, c.rate, c.pad, c.out);
    EXPECT_EQ(test::hex(run.digest), hashlib_hex(c.algo, msg, c.out)) << c.algo << " len " << c.len;
    // One permutation per absorbed block, the padded last one included, plus one for each further
    // block squeezed. For 500 bytes in and 400 out at rate 168: 500 / 168 + 1 = 3, and 399 / 168 =
    // 2 more, so 5. The out - 1 keeps an output of exactly two rates at one extra squeeze.
    EXPECT_EQ(run.inputs.size(), c.len / c.rate + 1 + (c.out > c.rate ? (c.out - 1) / c.rate : 0));
  }
}

TEST(KeccakWitness, PermutationOfZero) {
  KeccakState s{};
  test::keccak_f1600(s);
  // The first two lanes of the permuted all-zero state are fixed numbers, so this check still
  // works where python3 cannot run.
  EXPECT_EQ(s[0], 0xF1258F7940E1DDE7ull);
  EXPECT_EQ(s[1], 0x84D5CCF933C0478Aull);
}

// Row by row the trace holds the rounds, and every lane bit read through the
// packed-bit rule is the integer's bit; flags and selectors as the chiplet
// defines them.
TEST(KeccakWitness, CellsReadBackAsTheStateBits) {
  std::mt19937_64 rng(3);
  std::vector<KeccakState> inputs(2);
  for (auto& s : inputs)
    for (auto& l : s) l = rng();
  const test::KeccakWitness w = test::keccak_witness(inputs, 64);
  for (uint64_t row = 0; row < 64; ++row) {
    for (unsigned i = 0; i < 25; ++i) {
      ASSERT_EQ(test::keccak_cell_lane(w.lanes[i][row]), w.states[row][i]);
      for (unsigned z = 0; z < 64; ++z)
        ASSERT_EQ(tower_coordinate(3, w.lanes[i][row], z), (w.states[row][i] >> z) & 1) << row << " " << i << " " << z;
    }
    // Padding rows also have a value r, for example row 50 gives 0, so in_block is needed to
    // demand that their flags and selectors are off.
    const uint64_t r = row % 25;
    const bool in_block = row < 50;
    // At most one flag is set in a row, and none on row 24 of a block, which holds the output and
    // starts no round.
    for (unsigned m = 0; m < 32; ++m) ASSERT_EQ(tower_coordinate(2, w.round_flags[row], m), in_block && r < 24 && m == r);
    ASSERT_EQ(w.round_active[row], in_block && r < 24);
    ASSERT_EQ(w.link_select[row], in_block && (r == 0 || r == 24));
  }
  // Block 1 starts at row 25 with its input and reaches its output 24 rows later, at row 49.
  KeccakState s = inputs[1];
  test::keccak_f1600(s);
  EXPECT_EQ(w.states[49], s);
  EXPECT_EQ(w.states[25], inputs[1]);
}

TEST(KeccakChiplet, DefinitionShape) {
  const Result<ChipletDef> made = keccak_def_factory();
  ASSERT_TRUE(made.ok()) << made.error().message();
  const ChipletDef& def = *made;
  EXPECT_EQ(def.name, "KeccakChiplet");
  // 1600 state bits, 32 round flags, 25 whole lanes and 2 selector bits make 1659; they are
  // unpacked from 28 stored columns.
  EXPECT_EQ(def.num_columns, 1659u);
  ASSERT_EQ(def.column_layout.size(), 28u);
  for (unsigned i = 0; i < 25; ++i) EXPECT_EQ(def.column_layout[i], ColumnType::B64);
  EXPECT_EQ(def.column_layout[25], ColumnType::B32);
  EXPECT_EQ(def.column_layout[26], ColumnType::Bit);
  EXPECT_EQ(def.column_layout[27], ColumnType::Bit);
  ASSERT_EQ(def.virtual_column_layout.size(), 1659u);
  for (uint64_t c = 0; c < 1659; ++c)
    EXPECT_EQ(def.virtual_column_layout[c], c >= 1632 && c < 1657 ? ColumnType::B64 : ColumnType::Bit) << c;
  ASSERT_TRUE(def.virtual_expander);
  EXPECT_EQ(def.virtual_expander->entry_list(), KeccakChiplet::expander().entry_list());
  EXPECT_EQ(def.constraint_ast.roots.size(), 1600u);
  for (const auto& l : def.constraint_ast.labels) EXPECT_EQ(l, std::optional<std::string>("zero_when"));
  EXPECT_EQ(def.constraint_ast.degree(), 3u);
  EXPECT_TRUE(def.boundary_constraints.empty());
  EXPECT_TRUE(def.inline_chiplets.empty());
  ASSERT_EQ(def.fixed_columns.size(), 34u);
  EXPECT_EQ(def.fixed_columns[0].col_idx, 1657u);
  EXPECT_EQ(def.fixed_columns[1].col_idx, 1658u);
  for (uint64_t m = 0; m < 32; ++m) {
    const auto& f = def.fixed_columns[2 + m];
    EXPECT_EQ(f.col_idx, 1600 + m);
    const auto* c = f.shape.get_if<FixedShapeKind::Cadence>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->stride, 25u);
    EXPECT_EQ(c->count, 1u);
    EXPECT_EQ(c->origin, 0u);
    // Flag m is one on row m of each 25-row period; flags 24 to 31 are zero throughout, since 24
    // rounds leave them without a row.
    for (uint64_t r = 0; r < 25; ++r) EXPECT_EQ(c->values[r], m < 24 && r == m ? B256::one() : B256::zero());
  }
  ASSERT_EQ(def.permutation_checks.size(), 1u);
  const PermutationCheck& link = def.permutation_checks[0];
  EXPECT_EQ(link.bus_id, "keccak_link");
  EXPECT_EQ(link.spec.selector, std::optional<uint64_t>(1658));
  EXPECT_FALSE(link.spec.recv_selector);
  EXPECT_FALSE(link.spec.clock_waiver_reason);
  ASSERT_EQ(link.spec.sources.size(), 26u);
  for (uint64_t i = 0; i < 25; ++i) {
    EXPECT_EQ(link.spec.sources[i].kind, SourceKind{SourceKind::Column{1632 + i}});
    EXPECT_EQ(link.spec.sources[i].challenge_label, "keccak_lane_" + std::to_string(i));
  }
  EXPECT_EQ(link.spec.sources[25].kind, SourceKind{SourceKind::EmitRank{EmitSide::Service}});
  EXPECT_EQ(link.spec.sources[25].challenge_label, "zorna_emit_rank");
  // The definition passes the model's own checks.
  EXPECT_TRUE(ChipletDef::validate(def).ok());
}

// The root shapes of the edge cases: plain and flagged lane (0, 0) bits, the
// largest flag sum, and which columns the flags reach.
TEST(KeccakChiplet, RootShapes) {
  const ChipletDef def = keccak_def_factory().value();
  const ConstraintAst& ast = def.constraint_ast;
  auto node = [&](uint32_t i) -> const AstNode& { return ast.nodes[i]; };
  // Returns the rounds whose flags a root adds in, found by taking off the selector factor and
  // reading column - 1600 from the third child. A root without flags is a plain Add and gives an
  // empty list.
  auto flag_rounds = [&](uint64_t root) {
    const auto* top = node(ast.roots[root]).get_if<AstNode::Mul>();
    EXPECT_NE(top, nullptr);
    EXPECT_EQ(node(top->a), AstNode::cell(1657, false));
    std::vector<uint64_t> rounds;
    if (const auto* s = node(top->b).get_if<AstNode::Sum>()) {
      EXPECT_EQ(s->children.size(), 3u);
      EXPECT_EQ(node(s->children[0]), AstNode::cell(root % 64 + 320 * (root / 320) + 0, true));
      const auto& f = node(s->children[2]).get<AstNode::Sum>();
      for (uint32_t c : f.children) rounds.push_back(node(c).get<AstNode::Cell>().column - 1600);
    } else {
      EXPECT_TRUE(node(top->b).is<AstNode::Add>());
    }
    return rounds;
  };
  EXPECT_TRUE(flag_rounds(2).empty());
  EXPECT_EQ(flag_rounds(0), (std::vector<uint64_t>{0, 4, 5, 6, 7, 10, 12, 13, 14, 15, 20, 22}));
  EXPECT_EQ(flag_rounds(15).size(), 15u);
  for (unsigned z = 0; z < 64; ++z) {
    size_t expect = 0;
    for (unsigned m = 0; m < 24; ++m) expect += (kKeccakRoundConstants[m] >> z) & 1;
    EXPECT_EQ(flag_rounds(z).size(), expect) << z;
  }
  // The loop above takes its counts from kKeccakRoundConstants; these literals would also show a
  // mistake in that table.
  const std::pair<unsigned, size_t> sizes[] = {{0, 12}, {1, 11}, {3, 13}, {7, 12}, {15, 15}, {31, 10}, {63, 13}};
  for (auto [z, n] : sizes) EXPECT_EQ(flag_rounds(z).size(), n) << z;
  // Roots past lane (0, 0) carry no flag; root 64 is bit (0, 1, 0), column 320.
  for (uint64_t root : {64ull, 320ull, 1599ull}) EXPECT_TRUE(flag_rounds(root).empty());
  const auto* top = node(ast.roots[64]).get_if<AstNode::Mul>();
  const auto* add = node(top->b).get_if<AstNode::Add>();
  EXPECT_EQ(node(add->a), AstNode::cell(320, true));
  // No cell reads flags 24 .. 31.
  for (const AstNode& n : ast.nodes)
    if (const auto* c = n.get_if<AstNode::Cell>()) {
      EXPECT_FALSE(c->column >= 1624 && c->column < 1632) << c->column;
    }
}

TEST(KeccakChiplet, RowPredicatesAndRowChecks) {
  for (uint64_t r = 0; r < 25; ++r) {
    EXPECT_EQ(keccak_row_is_round(r), r < 24);
    EXPECT_EQ(keccak_row_is_edge(r), r == 0 || r == 24);
    for (uint64_t m = 0; m < 32; ++m) EXPECT_EQ(keccak_row_is_round_r(m, r), m < 24 && r == m);
  }
  EXPECT_NO_THROW(keccak_check_rows(32, 1));
  EXPECT_NO_THROW(keccak_check_rows(64, 2));
  // 48 rows have room for a 25-row block but are not a power of two.
  EXPECT_THROW(keccak_check_rows(48, 1), InternalFault);
  EXPECT_THROW(keccak_check_rows(0, 0), InternalFault);
  try {
    keccak_check_rows(64, 3);
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_EQ(f.message(), "3 blocks need 75 rows, the table holds 64");
  }
  // 25 * (2^63 - 1) wraps in 64 bits to 2^63 - 25, which is below the 2^63 rows given, so a check
  // that multiplied without care for overflow would accept this.
  EXPECT_THROW(keccak_check_rows(uint64_t{1} << 63, UINT64_MAX / 2), InternalFault);
}

// Built once: concurrent first requests see one expander and one type list.
TEST(KeccakChiplet, ProcessTablesArePublishedOnce) {
  const VirtualExpander* seen[8];
  const ColumnType* types[8];
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      // Each thread writes its own array slot and the results are read after the joins, so the
      // test itself needs no lock.
      seen[i] = &KeccakChiplet::expander();
      types[i] = keccak_column_types().data();
    });
  for (auto& t : ts) t.join();
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(types[i], types[0]);
  }
  EXPECT_EQ(KeccakChiplet::expander().num_virtual, 1659u);
  EXPECT_EQ(KeccakChiplet::expander().num_physical, 28u);
}

// Every root vanishes on every row of a two-block trace with padding rows,
// and flipping one state bit anywhere inside a block breaks a root.
TEST(KeccakChiplet, RootsVanishOnValidTracesAndCatchFlips) {
  const ChipletDef def = keccak_def_factory().value();
  const AstEvaluator ev = AstEvaluator::create(def.constraint_ast).value();
  std::mt19937_64 rng(11);
  std::vector<KeccakState> inputs(2);
  for (auto& l : inputs[1]) l = rng();  // block 0 permutes zero
  test::KeccakWitness w = test::keccak_witness(inputs, 64);
  {
    const std::vector<TraceColumn> cols = w.columns();
    const auto sources = table_column_sources(def, cols).value();
    ASSERT_EQ(sources.size(), 1659u);
    const test::ChipletRows rows(sources, 64);
    // Rows 24, 49 and the padding have the selector off, so their roots vanish whatever the next
    // row holds.
    for (uint64_t t = 0; t < 64; ++t)
      for (const B256& v : rows.roots_at(ev, t)) ASSERT_EQ(v, B256::zero()) << "row " << t;
  }
  for (int trial = 0; trial < 6; ++trial) {
    test::KeccakWitness bad = w;
    // Rows past 49 are left out: their selector is off, so a flip there need not break a root.
    const uint64_t row = rng() % 50, lane = rng() % 25, bit = rng() % 64;
    bad.states[row][lane] ^= uint64_t{1} << bit;
    bad.lanes[lane][row] = test::keccak_lane_cell(bad.states[row][lane]);
    const std::vector<TraceColumn> cols = bad.columns();
    const auto sources = table_column_sources(def, cols).value();
    const test::ChipletRows rows(sources, 64);
    // The round into the row (or, on a block's first row, out of it).
    const uint64_t checked = row % 25 == 0 ? row : row - 1;
    // A flip in row 24 shows at row 23, the last round into it; one in row 25 shows at row 25
    // itself, because row 24 has its selector off and does not tie the two blocks together.
    bool broken = false;
    for (const B256& v : rows.roots_at(ev, checked)) broken |= !v.is_zero();
    EXPECT_TRUE(broken) << row << " " << lane << " " << bit;
  }
}

}  // namespace
}  // namespace morvat
