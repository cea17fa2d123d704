// The main job's Keccak example as a host proves it: the bundle made by flatc
// from examples/keccak_program.json and the definition chiplet_def_json
// wrote carries the catalogue's Keccak chiplet (so its kernels apply), the
// example's C witness holds Keccak-f states in the chiplet's cell encoding
// (read back against the test-only Keccak), and its proof through
// morvat_prove is accepted by the replay checker.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chiplets/hash/keccak_chiplet.h"
#include "examples/keccak_witness.h"
#include "field/tower_basis.h"
#include "include/morvat_prover.h"
#include "program/chiplet_catalog.h"
#include "program/chiplet_fingerprint.h"
#include "tests/prover/example_fixture.h"
#include "tests/support/chiplet_programs.h"
#include "tests/support/keccak_witness.h"
#include "tests/support/prover_seams.h"
#include "tests/support/replay_checker.h"
#include "wire/bundle_decoder.h"

namespace morvat {
namespace {

std::vector<uint8_t> keccak_bundle(uint64_t perms) {
  const std::string path = std::string(MORVAT_EXAMPLE_BUNDLE_DIR) + "/keccak_" + std::to_string(perms) + ".bin";
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CKeccakWitness {
 public:
  explicit CKeccakWitness(uint64_t perms, uint64_t seed) { ok_ = keccak_witness_build(&w_, perms, seed) == 0; }
  ~CKeccakWitness() {
    if (ok_) keccak_witness_free(&w_);
  }
  CKeccakWitness(const CKeccakWitness&) = delete;
  CKeccakWitness& operator=(const CKeccakWitness&) = delete;
  bool ok() const { return ok_; }
  keccak_witness& raw() { return w_; }

 private:
  keccak_witness w_{};
  bool ok_ = false;
};

TEST(KeccakExample, TheCSelfCheckPasses) { EXPECT_EQ(keccak_self_check(), 0); }

// Every bundle size: one chiplet definition, the factory's node for node with
// every Cadence repeated once a permutation, found in the built-in catalogue;
// the main table that of the test programs for one table of N blocks.
TEST(KeccakExample, TheBundleCarriesTheCatalogueDefinition) {
  const ChipletDef factory = keccak_def_factory().value();
  for (uint64_t perms : {1u, 16u}) {
    SCOPED_TRACE(perms);
    const std::vector<uint8_t> bytes = keccak_bundle(perms);
    ASSERT_FALSE(bytes.empty());
    Result<wire::DecodedBundle> decoded = wire::decode_bundle(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    const Program& p = decoded->program;
    ASSERT_EQ(p.chiplet_defs.size(), 1u);
    const ChipletDef& def = p.chiplet_defs[0];
    EXPECT_EQ(chiplet_fingerprint(def), chiplet_fingerprint(factory));
    EXPECT_NE(ChipletCatalog::builtin().find(chiplet_fingerprint(def)), nullptr);
    EXPECT_EQ(def.name, factory.name);
    EXPECT_EQ(def.num_columns, factory.num_columns);
    EXPECT_EQ(def.column_layout, factory.column_layout);
    EXPECT_EQ(def.effective_virtual_layout(), factory.effective_virtual_layout());
    EXPECT_TRUE(def.constraint_ast.nodes == factory.constraint_ast.nodes);
    EXPECT_EQ(def.constraint_ast.roots, factory.constraint_ast.roots);
    EXPECT_TRUE(def.permutation_checks == factory.permutation_checks);
    ASSERT_EQ(def.fixed_columns.size(), factory.fixed_columns.size());
    for (size_t i = 0; i < def.fixed_columns.size(); ++i) {
      FixedShapeKind::Cadence want = factory.fixed_columns[i].shape.get<FixedShapeKind::Cadence>();
      want.count = perms;
      EXPECT_EQ(def.fixed_columns[i].col_idx, factory.fixed_columns[i].col_idx);
      EXPECT_TRUE(def.fixed_columns[i].shape.get<FixedShapeKind::Cadence>() == want) << i;
    }
    // The main table written by hand in the JSON is the test programs' own.
    const test::ChipletProgram ref = test::build_keccak_program(1, 1, perms);
    EXPECT_EQ(decoded->instance.num_rows, keccak_main_rows(perms));
    EXPECT_EQ(decoded->instance.num_rows, ref.main_trace.num_rows());
    EXPECT_EQ(p.num_columns, ref.program.num_columns);
    EXPECT_EQ(p.column_layout, ref.program.column_layout);
    EXPECT_TRUE(p.constraint_ast.nodes == ref.program.constraint_ast.nodes);
    EXPECT_EQ(p.constraint_ast.roots, ref.program.constraint_ast.roots);
    EXPECT_TRUE(p.fixed_columns == ref.program.fixed_columns);
    EXPECT_TRUE(p.permutation_checks == ref.program.permutation_checks);
  }
}

// The C witness read back cell by cell: lanes through the tower coordinates
// are the states of the test-only Keccak-f round by round, the flags and
// control bits as the chiplet lays them out, rows past the blocks zero, and
// main's rows the inputs and outputs in the chiplet's emission order.
TEST(KeccakExample, TheCWitnessHoldsKeccakStatesInTheCellEncoding) {
  constexpr uint64_t kPerms = 3;
  CKeccakWitness c(kPerms, 9);
  ASSERT_TRUE(c.ok());
  keccak_witness& w = c.raw();
  ASSERT_EQ(w.table_rows, 128u);
  ASSERT_EQ(w.main_rows, 8u);
  for (uint64_t j = 0; j < kPerms; ++j) {
    test::KeccakState s{};
    for (unsigned i = 0; i < 25; ++i) s[i] = test::keccak_cell_lane(w.lanes[i][25 * j]);
    for (unsigned r = 0; r <= 24; ++r) {
      const uint64_t row = 25 * j + r;
      for (unsigned i = 0; i < 25; ++i) ASSERT_EQ(test::keccak_cell_lane(w.lanes[i][row]), s[i]) << row << " " << i;
      EXPECT_EQ(w.round_flags[row], r < 24 ? tower_to_b32(uint32_t{1} << r) : 0u) << row;
      EXPECT_EQ(w.round_active[row], r < 24 ? 1 : 0) << row;
      EXPECT_EQ(w.link_select[row], r == 0 || r == 24 ? 1 : 0) << row;
      if (r < 24) test::keccak_round(s, r);
    }
    for (unsigned i = 0; i < 25; ++i) {
      EXPECT_EQ(w.main_lanes[i][2 * j], w.lanes[i][25 * j]);
      EXPECT_EQ(w.main_lanes[i][2 * j + 1], w.lanes[i][25 * j + 24]);
    }
  }
  for (uint64_t row = 25 * kPerms; row < w.table_rows; ++row) {
    for (unsigned i = 0; i < 25; ++i) EXPECT_EQ(w.lanes[i][row], 0u);
    EXPECT_EQ(w.round_flags[row] | w.round_active[row] | w.link_select[row], 0u);
  }
  for (uint64_t row = 0; row < w.main_rows; ++row) EXPECT_EQ(w.sel[row], row < 2 * kPerms ? 1 : 0) << row;
  // A state the C Keccak-f and the test-only one agree on beyond f(0).
  std::array<uint64_t, 25> a{};
  test::KeccakState b{};
  for (unsigned i = 0; i < 25; ++i) a[i] = b[i] = 0x0123456789abcdefull * (i + 1);
  keccak_f1600(a.data());
  test::keccak_f1600(b);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
}

struct ExampleProof {
  std::vector<uint8_t> bundle;
  testing::ProveOutcome outcome;
};

ExampleProof prove_example(uint64_t perms, const std::string& label, bool flip_main_cell) {
  ExampleProof r;
  r.bundle = keccak_bundle(perms);
  CKeccakWitness c(perms, 21);
  EXPECT_TRUE(c.ok());
  keccak_witness& w = c.raw();
  if (flip_main_cell) w.main_lanes[3][1] ^= 1;
  const std::array<uint8_t, 32> seed = testing::test_seed(3);
  const testing::ScopedOsBytes os(testing::test_seed(77));
  r.outcome = testing::prove_c(r.bundle, w.main_columns, KECCAK_MAIN_COLUMNS, &w.chiplet, 1, label, seed.data());
  return r;
}

TEST(KeccakExample, AcceptedByTheReplayChecker) {
  const std::string label = "example";
  const ExampleProof r = prove_example(16, label, false);
  ASSERT_EQ(r.outcome.status, 0) << r.outcome.message;
  const std::span<const uint8_t> label_bytes(reinterpret_cast<const uint8_t*>(label.data()), label.size());
  const testing::ReplayReport report = testing::replay_check(r.bundle, label_bytes, r.outcome.proof);
  ASSERT_TRUE(report.accepted()) << report.failure;
  EXPECT_EQ(report.tables, 2u);
  EXPECT_GT(report.sumcheck_rounds, 0u);
  const std::string other = "example!";
  EXPECT_FALSE(testing::replay_check(
                   r.bundle, {reinterpret_cast<const uint8_t*>(other.data()), other.size()}, r.outcome.proof)
                   .accepted());
}

// One bit of a requested output changed: the bus no longer balances.
TEST(KeccakExample, AChangedRequestGivesNoProof) {
  const std::string label = "example";
  const ExampleProof r = prove_example(16, label, true);
  if (r.outcome.status != 0) {
    EXPECT_TRUE(r.outcome.proof.empty());
    return;
  }
  const std::span<const uint8_t> label_bytes(reinterpret_cast<const uint8_t*>(label.data()), label.size());
  EXPECT_FALSE(testing::replay_check(r.bundle, label_bytes, r.outcome.proof).accepted());
}

}  // namespace
}  // namespace morvat
