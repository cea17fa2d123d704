// A whole proof of the ring composite (tests/support/ring_composite.h: a main
// table wired by the coefficient bus to a PolyArith and an NTT catalogue
// table, whose kernels the table provers use) through morvat_prove, checked
// by the replay checker, with and without zero knowledge, and with a changed
// result. The bundle is the composite written back by the test encoder, and
// decodes to the same program (the ring definitions' Sparse fixed columns
// without rows included).
//
// Until the pipeline proves its tables, morvat_prove ends with the error
// that says so, and the proof checks skip on that error alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/morvat_prover.h"
#include "program/program_id.h"
#include "tests/prover/example_fixture.h"
#include "tests/support/bundle_encoder.h"
#include "tests/support/prover_seams.h"
#include "tests/support/replay_checker.h"
#include "tests/support/ring_composite.h"
#include "wire/bundle_decoder.h"

namespace morvat {
namespace {

const std::string kLabel = "ring-composite";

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

ProveRun prove_composite(const test::RingComposite& c, bool zk) {
  ProveRun r;
  r.bundle = test::bundle_of_program(c.program, c.main_trace.num_rows(), {}, config_for(zk));
  const std::vector<morvat_column> main = c_columns(c.main_trace);
  std::vector<std::vector<morvat_column>> chiplet_columns;
  std::vector<morvat_chiplet_witness> chiplets;
  for (const ColumnTrace& t : c.chiplet_traces) chiplet_columns.push_back(c_columns(t));
  for (size_t i = 0; i < c.chiplet_traces.size(); ++i)
    chiplets.push_back({chiplet_columns[i].data(), chiplet_columns[i].size(), c.chiplet_traces[i].num_rows()});
  const std::array<uint8_t, 32> seed = testing::test_seed(9);
  const testing::ScopedOsBytes os(testing::test_seed(50));
  r.outcome = testing::prove_c(r.bundle, main.data(), main.size(), chiplets.data(), chiplets.size(), kLabel,
                               seed.data());
  return r;
}

bool pipeline_unfinished(const testing::ProveOutcome& p) {
  return p.status == 9 && p.message.find("the table provers are not built yet") != std::string::npos;
}

TEST(RingWholeProof, TheBundleDecodesToTheComposite) {
  const test::RingComposite c = test::build_ring_composite(3);
  const Instance instance = Instance::create(c.main_trace.num_rows(), {});
  const std::vector<uint8_t> bundle = test::bundle_of_program(c.program, instance.num_rows, {}, config_for(true));
  const Result<wire::DecodedBundle> d = wire::decode_bundle(bundle);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->instance.num_rows, instance.num_rows);
  EXPECT_EQ(d->config, config_for(true));
  ASSERT_EQ(d->program.chiplet_defs.size(), 2u);
  EXPECT_EQ(compute_program_id(d->program, d->program.chiplet_defs, d->program.inline_chiplets),
            compute_program_id(c.program, c.program.chiplet_defs, c.program.inline_chiplets));
}

class RingWholeProof : public ::testing::TestWithParam<bool> {};

TEST_P(RingWholeProof, AcceptedByTheReplayChecker) {
  const test::RingComposite c = test::build_ring_composite(5);
  const ProveRun r = prove_composite(c, GetParam());
  if (pipeline_unfinished(r.outcome)) GTEST_SKIP() << r.outcome.message;
  ASSERT_EQ(r.outcome.status, 0) << r.outcome.message;
  const testing::ReplayReport report = testing::replay_check(r.bundle, bytes_of(kLabel), r.outcome.proof);
  ASSERT_TRUE(report.accepted()) << report.failure;
  EXPECT_EQ(report.zero_knowledge, GetParam());
  EXPECT_EQ(report.tables, 3u);
  EXPECT_GT(report.sumcheck_rounds, 0u);
  EXPECT_FALSE(testing::replay_check(r.bundle, bytes_of(kLabel + "!"), r.outcome.proof).accepted());
}

// One product coefficient the main table hands back changed: the coefficient
// bus no longer balances, so either no proof comes out or the checker refuses
// the one that does.
TEST_P(RingWholeProof, AChangedResultGivesNoProof) {
  // With zero knowledge the bus sums are hidden by the pad: their balance is
  // a row of the outer statement, which the replay checker does not check.
  if (GetParam()) GTEST_SKIP() << "the replay checker does not check the outer statement's rows";
  test::RingComposite c = test::build_ring_composite(5);
  const ProveRun honest = prove_composite(c, GetParam());
  if (pipeline_unfinished(honest.outcome)) GTEST_SKIP() << honest.outcome.message;
  // Row 3 * 256 + 7: output 4 of the PolyArith product, coefficient 7 (a B32
  // value column); flipping its low bit keeps it a valid cell.
  c.main_trace.columns()[2].mutable_data()[(3 * 256 + 7) * 4] ^= 1;
  const ProveRun changed = prove_composite(c, GetParam());
  if (changed.outcome.status != 0) {
    EXPECT_TRUE(changed.outcome.proof.empty());
    return;
  }
  EXPECT_FALSE(testing::replay_check(changed.bundle, bytes_of(kLabel), changed.outcome.proof).accepted());
}

INSTANTIATE_TEST_SUITE_P(ZeroKnowledge, RingWholeProof, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace morvat
