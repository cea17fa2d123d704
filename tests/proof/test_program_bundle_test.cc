// The test program written as a bundle (tests/support's bundle_of_program)
// reads back through the library's decoder as the same statement: its program
// id, instance and configuration, so that whole-proof tests can hand the
// program with chiplets and buses to morvat_prove.

#include <gtest/gtest.h>

#include "program/program_id.h"
#include "tests/support/bundle_encoder.h"
#include "tests/support/test_program.h"
#include "wire/bundle_decoder.h"

namespace morvat {
namespace {

TEST(TestProgramBundle, DecodesToTheSameStatement) {
  const test::TestProgram tp = test::build_test_program(6, 3);
  ProofConfig config;
  config.num_queries = 40;
  config.min_security_bits = 0;
  config.outer_queries = 30;
  config.zero_knowledge = true;
  config.log_inv_rate = 2;
  config.fold_arity_log = 2;
  config.early_stop_vars = 3;
  const std::vector<uint8_t> bytes = test::bundle_of_program(tp.program, uint64_t{1} << 6, tp.public_inputs, config);
  Result<wire::DecodedBundle> d = wire::decode_bundle(bytes);
  ASSERT_TRUE(d.ok()) << d.error().message();
  const Program& p = tp.program;
  EXPECT_EQ(compute_program_id(d->program, d->program.chiplet_defs, d->program.inline_chiplets),
            compute_program_id(p, p.chiplet_defs, p.inline_chiplets));
  EXPECT_EQ(d->program.chiplet_defs.size(), 2u);
  EXPECT_EQ(d->instance.num_rows, 64u);
  EXPECT_EQ(d->instance.public_inputs, tp.public_inputs);
  EXPECT_EQ(d->config, config);
}

}  // namespace
}  // namespace morvat
