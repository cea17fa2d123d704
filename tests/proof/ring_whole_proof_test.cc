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

#include "program/program_id.h"
#include "tests/proof/catalogue_proof_run.h"
#include "tests/support/replay_checker.h"
#include "tests/support/ring_composite.h"
#include "wire/bundle_decoder.h"

namespace morvat {
namespace {

const std::string kLabel = "ring-composite";

test::CatalogueProveRun prove_composite(const test::RingComposite& c, bool zk) {
  return test::prove_traces(c.program, c.main_trace, c.chiplet_traces, kLabel, zk, 9, 50);
}

bool pipeline_unfinished(const testing::ProveOutcome& p) {
  return p.status == 9 && p.message.find("the table provers are not built yet") != std::string::npos;
}

TEST(RingWholeProof, TheBundleDecodesToTheComposite) {
  const test::RingComposite c = test::build_ring_composite(3);
  const Instance instance = Instance::create(c.main_trace.num_rows(), {});
  const std::vector<uint8_t> bundle = test::bundle_of_program(c.program, instance.num_rows, {}, test::catalogue_proof_config(true));
  const Result<wire::DecodedBundle> d = wire::decode_bundle(bundle);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->instance.num_rows, instance.num_rows);
  EXPECT_EQ(d->config, test::catalogue_proof_config(true));
  ASSERT_EQ(d->program.chiplet_defs.size(), 2u);
  EXPECT_EQ(compute_program_id(d->program, d->program.chiplet_defs, d->program.inline_chiplets),
            compute_program_id(c.program, c.program.chiplet_defs, c.program.inline_chiplets));
}

class RingWholeProof : public ::testing::TestWithParam<bool> {};

TEST_P(RingWholeProof, AcceptedByTheReplayChecker) {
  const test::RingComposite c = test::build_ring_composite(5);
  const test::CatalogueProveRun r = prove_composite(c, GetParam());
  if (pipeline_unfinished(r.outcome)) GTEST_SKIP() << r.outcome.message;
  ASSERT_EQ(r.outcome.status, 0) << r.outcome.message;
  const testing::ReplayReport report = testing::replay_check(r.bundle, test::bytes_of(kLabel), r.outcome.proof);
  ASSERT_TRUE(report.accepted()) << report.failure;
  EXPECT_EQ(report.zero_knowledge, GetParam());
  EXPECT_EQ(report.tables, 3u);
  EXPECT_GT(report.sumcheck_rounds, 0u);
  EXPECT_FALSE(testing::replay_check(r.bundle, test::bytes_of(kLabel + "!"), r.outcome.proof).accepted());
}

// One product coefficient the main table hands back changed: the coefficient
// bus no longer balances, so either no proof comes out or the checker refuses
// the one that does.
TEST_P(RingWholeProof, AChangedResultGivesNoProof) {
  // With zero knowledge the bus sums are hidden by the pad: their balance is
  // a row of the outer statement, which the replay checker does not check.
  if (GetParam()) GTEST_SKIP() << "the replay checker does not check the outer statement's rows";
  test::RingComposite c = test::build_ring_composite(5);
  const test::CatalogueProveRun honest = prove_composite(c, GetParam());
  if (pipeline_unfinished(honest.outcome)) GTEST_SKIP() << honest.outcome.message;
  // Row 3 * 256 + 7: output 4 of the PolyArith product, coefficient 7 (a B32
  // value column); flipping its low bit keeps it a valid cell.
  c.main_trace.columns()[2].mutable_data()[(3 * 256 + 7) * 4] ^= 1;
  const test::CatalogueProveRun changed = prove_composite(c, GetParam());
  if (changed.outcome.status != 0) {
    EXPECT_TRUE(changed.outcome.proof.empty());
    return;
  }
  EXPECT_FALSE(testing::replay_check(changed.bundle, test::bytes_of(kLabel), changed.outcome.proof).accepted());
}

INSTANTIATE_TEST_SUITE_P(ZeroKnowledge, RingWholeProof, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace morvat
