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

#include "tests/proof/catalogue_proof_run.h"
#include "tests/support/chiplet_programs.h"
#include "tests/support/replay_checker.h"

namespace morvat {
namespace {

test::CatalogueProveRun prove_program(const test::ChipletProgram& c, const std::string& label, bool zk) {
  return test::prove_traces(c.program, c.main_trace, c.chiplet_traces, label, zk, 11, 51);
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
      // 30 permutations in 1,024 rows: the skip with the Keccak skip kernel,
      // its last four blocks of 64 rows padding only.
      {"KeccakThirtyBlocks", [](uint64_t seed) { return test::build_keccak_program(seed, 1, 30); }},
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
  const test::CatalogueProveRun r = prove_program(c, label, zk());
  ASSERT_EQ(r.outcome.status, 0) << r.outcome.message;
  const testing::ReplayReport report = testing::replay_check(r.bundle, test::bytes_of(label), r.outcome.proof);
  ASSERT_TRUE(report.accepted()) << report.failure;
  EXPECT_EQ(report.zero_knowledge, zk());
  EXPECT_EQ(report.tables, 1 + c.chiplet_traces.size());
  EXPECT_GT(report.sumcheck_rounds, 0u);
  EXPECT_FALSE(testing::replay_check(r.bundle, test::bytes_of(label + "!"), r.outcome.proof).accepted());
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
    const test::CatalogueProveRun changed = prove_program(c, label, zk());
    if (changed.outcome.status != 0) {
      EXPECT_TRUE(changed.outcome.proof.empty()) << last;
      continue;
    }
    EXPECT_FALSE(testing::replay_check(changed.bundle, test::bytes_of(label), changed.outcome.proof).accepted()) << last;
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
