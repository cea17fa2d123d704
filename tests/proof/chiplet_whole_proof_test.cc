// Whole proofs of the hash and arithmetic chiplets (tests/support/
// chiplet_programs.h: a main table requesting every tuple a catalogue chiplet
// serves) through morvat_prove, checked by the replay checker with and without
// zero knowledge, and a changed tuple refused without it (with it the bus sums
// are hidden and their balance is a row of the outer statement, which the
// replay checker does not check).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "include/morvat_prover.h"
#include "tests/prover/example_fixture.h"
#include "tests/support/bundle_encoder.h"
#include "tests/support/chiplet_programs.h"
#include "tests/support/prover_seams.h"
#include "tests/support/replay_checker.h"

namespace morvat {
namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

ProofConfig config_for(bool zk) {
  ProofConfig c;
  c.num_queries = 128;
  c.min_security_bits = zk ? 50 : 100;
  c.outer_queries = 64;
  c.zero_knowledge = zk;
  c.log_inv_rate = 2;
  c.fold_arity_log = 2;
  c.early_stop_vars = 3;
  return c;
}

std::vector<morvat_column> c_columns(const ColumnTrace& t) {
  std::vector<morvat_column> out;
  for (const TraceColumn& c : t.columns()) out.push_back({column_type_code(c.col_type()), t.num_rows(), c.data()});
  return out;
}

struct ProveRun {
  std::vector<uint8_t> bundle;
  testing::ProveOutcome outcome;
};

ProveRun prove_program(const test::ChipletProgram& c, const std::string& label, bool zk) {
  ProveRun r;
  r.bundle = test::bundle_of_program(c.program, c.main_trace.num_rows(), {}, config_for(zk));
  const std::vector<morvat_column> main = c_columns(c.main_trace);
  std::vector<std::vector<morvat_column>> chiplet_columns;
  std::vector<morvat_chiplet_witness> chiplets;
  for (const ColumnTrace& t : c.chiplet_traces) chiplet_columns.push_back(c_columns(t));
  for (size_t i = 0; i < c.chiplet_traces.size(); ++i)
    chiplets.push_back({chiplet_columns[i].data(), chiplet_columns[i].size(), c.chiplet_traces[i].num_rows()});
  const std::array<uint8_t, 32> seed = testing::test_seed(11);
  const testing::ScopedOsBytes os(testing::test_seed(51));
  r.outcome = testing::prove_c(r.bundle, main.data(), main.size(), chiplets.data(), chiplets.size(), label,
                               seed.data());
  return r;
}

struct Case {
  std::string name;
  std::function<test::ChipletProgram(uint64_t)> build;
};

const std::vector<Case>& cases() {
  static const std::vector<Case>* all = new std::vector<Case>{
      {"Keccak", [](uint64_t seed) { return test::build_keccak_program(seed); }},
      {"IntArith32", [](uint64_t seed) { return test::build_int_arith_program(32, seed); }},
      {"IntArith64", [](uint64_t seed) { return test::build_int_arith_program(64, seed); }},
      {"Sha256R1", [](uint64_t seed) { return test::build_sha256_program(1, seed); }},
      {"Sha256R2", [](uint64_t seed) { return test::build_sha256_program(2, seed); }},
      {"Sha256R4", [](uint64_t seed) { return test::build_sha256_program(4, seed); }},
      {"Sha256R8", [](uint64_t seed) { return test::build_sha256_program(8, seed); }},
      {"Sha256R16", [](uint64_t seed) { return test::build_sha256_program(16, seed); }},
      {"Modexp2048", [](uint64_t seed) { return test::build_modexp_program(seed); }},
      // Many blocks a table: 5 permutations in 128 rows; two tables of 3
      // compressions in 256 rows (r = 1) and of 4 in 64 rows (r = 4).
      {"KeccakFiveBlocks", [](uint64_t seed) { return test::build_keccak_program(seed, 1, 5); }},
      {"Sha256R1TwoTablesOfThree", [](uint64_t seed) { return test::build_sha256_program(1, seed, 2, 3); }},
      {"Sha256R4FourBlocks", [](uint64_t seed) { return test::build_sha256_program(4, seed, 1, 4); }},
  };
  return *all;
}

class ChipletWholeProof : public ::testing::TestWithParam<std::tuple<size_t, bool>> {
 protected:
  const Case& which() const { return cases()[std::get<0>(GetParam())]; }
  bool zk() const { return std::get<1>(GetParam()); }
};

TEST_P(ChipletWholeProof, AcceptedByTheReplayChecker) {
  const test::ChipletProgram c = which().build(5);
  const std::string label = "chiplet-" + which().name;
  const ProveRun r = prove_program(c, label, zk());
  ASSERT_EQ(r.outcome.status, 0) << r.outcome.message;
  const testing::ReplayReport report = testing::replay_check(r.bundle, bytes_of(label), r.outcome.proof);
  ASSERT_TRUE(report.accepted()) << report.failure;
  EXPECT_EQ(report.zero_knowledge, zk());
  EXPECT_EQ(report.tables, 1 + c.chiplet_traces.size());
  EXPECT_GT(report.sumcheck_rounds, 0u);
  EXPECT_FALSE(testing::replay_check(r.bundle, bytes_of(label + "!"), r.outcome.proof).accepted());
}

// The low bit of the main table's first tuple cell on the first or the last
// requesting row flipped: the bus no longer balances, so either no proof
// comes out or the checker refuses it.
TEST_P(ChipletWholeProof, AChangedTupleGivesNoProof) {
  if (zk()) GTEST_SKIP() << "the replay checker does not check the outer statement's rows";
  const std::string label = "chiplet-" + which().name;
  for (const bool last : {false, true}) {
    test::ChipletProgram c = which().build(5);
    const std::span<TraceColumn> cols = c.main_trace.columns();
    const uint8_t* sel = static_cast<const uint8_t*>(cols.back().data());
    uint64_t row = 0;
    if (last)
      while (row + 1 < c.main_trace.num_rows() && sel[row + 1] != 0) ++row;
    cols[0].mutable_data()[row * cols[0].size_bytes() / c.main_trace.num_rows()] ^= 1;
    const ProveRun changed = prove_program(c, label, zk());
    if (changed.outcome.status != 0) {
      EXPECT_TRUE(changed.outcome.proof.empty()) << last;
      continue;
    }
    EXPECT_FALSE(testing::replay_check(changed.bundle, bytes_of(label), changed.outcome.proof).accepted()) << last;
  }
}

INSTANTIATE_TEST_SUITE_P(Chiplets, ChipletWholeProof,
                         ::testing::Combine(::testing::Range<size_t>(0, cases().size()), ::testing::Bool()),
                         [](const auto& info) {
                           return cases()[std::get<0>(info.param)].name +
                                  (std::get<1>(info.param) ? "_ZkOn" : "_ZkOff");
                         });

}  // namespace
}  // namespace morvat
