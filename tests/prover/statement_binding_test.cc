/*
 * Checks which records bind the statement to the transcript. The expected labels and values are
 * written by hand into a ByteStreamTranscript, and both transcripts are squeezed with one label:
 * equal challenges stand for equal records in equal order. The header is absorbed first and the
 * chiplets after it, and the expected side has to follow the same sequence. The other tests change
 * one configuration field at a time and check the seeds derived for the chiplets.
 */
#include "prover/statement_binding.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tests/support/byte_stream_transcript.h"

namespace morvat {
namespace {

using testing::ByteStreamTranscript;

// Uses the library's own byte form of an element, so the tests check where an element is written
// and not how it is serialised.
std::array<uint8_t, 32> bytes_of(const B256& v) {
  std::array<uint8_t, 32> out;
  EXPECT_TRUE(B256::to_bytes(v, out));
  return out;
}

// The second half holds the same words swapped: element(1, 2) is {1, 2}, {2, 1}. With unequal
// arguments an exchange of words or halves changes the bytes.
B256 element(uint64_t lo, uint64_t hi) { return {{lo, hi}, {hi, lo}}; }

BoundaryConstraint public_boundary(uint64_t col, uint64_t row, uint64_t index) {
  return {{BoundaryTarget::PublicInput{index}}, col, row};
}
BoundaryConstraint constant_boundary(uint64_t col, uint64_t row, const B256& v) {
  return {{BoundaryTarget::Constant{v}}, col, row};
}

// The boundary record as the verifier writes it.
void expect_boundary(ByteStreamTranscript& t, const BoundaryConstraint& b) {
  // Column, row, kind, then the payload of that kind. For example public_boundary(2, 3, 1) writes
  // 2, 3, 0, 1, while constant_boundary(0, 15, v) writes 0, 15, 1 and then the bytes of v.
  t.u64("chiplet_bnd_col", b.col_idx);
  t.u64("chiplet_bnd_row", b.row_idx);
  if (const auto* p = b.target.get_if<BoundaryTarget::PublicInput>()) {
    t.u64("chiplet_bnd_kind", 0);
    t.u64("chiplet_bnd_pub", p->index);
  } else {
    t.u64("chiplet_bnd_kind", 1);
    // The pointer is used unchecked: this branch relies on a target that is not a PublicInput
    // being a Constant. A third kind would need its own branch.
    t.element("chiplet_bnd_const", bytes_of(b.target.get_if<BoundaryTarget::Constant>()->value));
  }
}

// The numbers are all different, so two fields bound in the wrong order would change the
// challenge.
ProofConfig sample_config() {
  ProofConfig c;
  c.zero_knowledge = true;
  c.num_queries = 11;
  c.log_inv_rate = 2;
  c.fold_arity_log = 3;
  c.early_stop_vars = 5;
  c.outer_queries = 13;
  c.min_security_bits = 90;
  return c;
}

ColumnTrace trace_of(uint64_t num_vars) { return ColumnTrace::create(num_vars).value(); }

// The marks need one entry per column, so their length is taken from the layout.
RingSwitchPlan plan_of(std::vector<ColumnType> layout, uint64_t helpers) {
  const std::vector<uint8_t> marks(layout.size(), 0);
  return RingSwitchPlan::create(layout, std::nullopt, 0, helpers, marks).value();
}

// The whole binding of a program with two chiplets of one name, public
// inputs and boundaries of both kinds, against the records written from the
// protocol's table.
TEST(StatementBinding, RecordsInProtocolOrder) {
  Digest id;
  // Gives 1, 4, 7 up to 94, all distinct, so a reordered or shortened digest is noticed.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(3 * i + 1);
  const Instance instance = Instance::create(16, {element(1, 2), element(3, 4)});
  const std::vector<BoundaryConstraint> main_bnd = {public_boundary(2, 3, 1), constant_boundary(0, 15, element(9, 8))};
  std::vector<ChipletDef> defs(2);
  // With one shared name, the chiplets are told apart by their position and the rest of their
  // records. A binding that merged them by name would fail here.
  for (ChipletDef& d : defs) d.name = "dup";
  // The definitions say 3 and 5 columns while the plans below lay out 2 and 1, which shows that
  // the bound column count comes from the definition.
  defs[0].num_columns = 3;
  defs[1].num_columns = 5;
  defs[1].boundary_constraints = {constant_boundary(4, 7, element(5, 6))};
  std::vector<ColumnTrace> traces;
  traces.push_back(trace_of(3));
  traces.push_back(trace_of(5));
  const std::vector<RingSwitchPlan> plans = {plan_of({ColumnType::Bit, ColumnType::B8}, 0),
                                             plan_of({ColumnType::B128}, 2)};
  const ProofConfig config = sample_config();

  Transcript t = Transcript::create({});
  // The row width 37 is simply passed in and is expected back unchanged as main_row_bytes.
  absorb_instance_header(id, 7, instance, main_bnd, 37, t, config);
  absorb_chiplet_header(defs, traces, plans, t);

  ByteStreamTranscript want("");
  want.bytes("program_id", id);
  want.u64("num_columns", 7);
  want.u64("num_rows", 16);
  want.u64("zero_knowledge", 1);
  want.u64("num_queries", 11);
  want.u64("log_inv_rate", 2);
  want.u64("fold_arity_log", 3);
  want.u64("early_stop_vars", 5);
  want.u64("outer_queries", 13);
  want.u64("main_row_bytes", 37);
  // The public inputs come after the configuration and before the main boundaries, which in turn
  // precede the first chiplet.
  want.elements("public_input", std::vector{bytes_of(element(1, 2)), bytes_of(element(3, 4))});
  for (const auto& b : main_bnd) expect_boundary(want, b);
  for (size_t i = 0; i < 2; ++i) {
    want.bytes("chiplet_name", std::string_view("dup"));
    want.u64("chiplet_num_rows", traces[i].num_rows());
    want.u64("chiplet_num_cols", defs[i].num_columns);
    want.u64("chiplet_row_bytes", row_bytes(plans[i]));
    for (const auto& b : defs[i].boundary_constraints) expect_boundary(want, b);
  }
  // One comparison covers all the records; when it fails, it does not tell which of them differs.
  EXPECT_EQ(t.squeeze("check"), want.squeeze("check"));
}

// No chiplets and no public inputs: only the header, with a zero count.
TEST(StatementBinding, ProgramWithoutChipletsOrPublicInputs) {
  const Digest id{};
  const Instance instance = Instance::create(4, {});
  Transcript t = Transcript::create({});
  absorb_instance_header(id, 1, instance, {}, 4, t, ProofConfig{});
  absorb_chiplet_header({}, {}, {}, t);
  ByteStreamTranscript want("");
  want.bytes("program_id", id);
  want.u64("num_columns", 1);
  want.u64("num_rows", 4);
  want.u64("zero_knowledge", 0);
  want.u64("num_queries", 0);
  // The one bound configuration field whose default is not zero.
  want.u64("log_inv_rate", 1);
  want.u64("fold_arity_log", 0);
  want.u64("early_stop_vars", 0);
  want.u64("outer_queries", 0);
  want.u64("main_row_bytes", 4);
  want.elements("public_input", {});
  EXPECT_EQ(t.squeeze("check"), want.squeeze("check"));
}

// min_security_bits is not bound; every other field of the configuration is.
TEST(StatementBinding, EveryBoundConfigFieldChangesTheChallenges) {
  const Digest id{};
  const Instance instance = Instance::create(8, {});
  // Starts a new transcript for each call, so the configuration is the only thing that can make
  // two challenges differ.
  auto challenge = [&](const ProofConfig& c) {
    Transcript t = Transcript::create({});
    absorb_instance_header(id, 2, instance, {}, 8, t, c);
    return t.squeeze("check");
  };
  const ProofConfig base = sample_config();
  const auto reference = challenge(base);
  ProofConfig same = base;
  same.min_security_bits = 128;
  EXPECT_EQ(challenge(same), reference);
  const std::vector<void (*)(ProofConfig&)> changes = {
      [](ProofConfig& c) { c.zero_knowledge = !c.zero_knowledge; }, [](ProofConfig& c) { ++c.num_queries; },
      [](ProofConfig& c) { c.log_inv_rate = 1; },                   [](ProofConfig& c) { ++c.fold_arity_log; },
      [](ProofConfig& c) { ++c.early_stop_vars; },                  [](ProofConfig& c) { ++c.outer_queries; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // Each change starts again from base, so the changes do not add up and the index in the
    // message names the field at fault.
    ProofConfig c = base;
    changes[i](c);
    EXPECT_NE(challenge(c), reference) << "field " << i;
  }
}

TEST(StatementBinding, ChipletSeedsThenTheTraceKey) {
  SecretKey key;
  for (size_t i = 0; i < 32; ++i) key.bytes[i] = static_cast<uint8_t>(200 - i);
  // Asking for three seeds returns four keys: the derived ones at 0 to 2, then the unchanged input
  // key at the end. Callers find the trace key at the index equal to the chiplet count, which is 0
  // when there are no chiplets.
  const std::vector<SecretKey> seeds = derive_chiplet_seeds(key, 3);
  ASSERT_EQ(seeds.size(), 4u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(seeds[i].bytes, derive_seed(key.span(), "chiplet", i));
  EXPECT_EQ(seeds[3].bytes, key.bytes);
  EXPECT_NE(seeds[0].bytes, seeds[1].bytes);
  const std::vector<SecretKey> alone = derive_chiplet_seeds(key, 0);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].bytes, key.bytes);
}

}  // namespace
}  // namespace morvat
