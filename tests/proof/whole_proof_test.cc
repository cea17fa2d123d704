// Whole proofs through morvat_prove, checked by the replay checker: the
// example program (one table; its 2^10 rows run the skip) and the small test
// program (a main table and two chiplets, three buses, fixed columns, next-row
// reads), each with and without zero knowledge, are accepted; a single changed byte is refused unless it leaves the
// proof's content as it was (FlatBuffers padding, which no field reads); the
// proof does not depend on the thread count (1 and 8 workers, each in a
// child process because the pool reads MORVAT_THREADS once).
//
// Until the pipeline proves its tables, morvat_prove ends with the error
// that says so, and these tests skip on that error alone.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/prover/example_fixture.h"
#include "program/column_type.h"
#include "tests/support/bundle_encoder.h"
#include "tests/support/prover_seams.h"
#include "tests/support/replay_checker.h"
#include "tests/support/replay_checker_proof.h"
#include "tests/support/test_program.h"

extern char** environ;

namespace morvat {
namespace {

constexpr unsigned kLogRows = 10;
const std::string kLabel = "whole-proof";
constexpr const char* kChildVar = "MORVAT_TEST_WHOLE_PROOF_OUT";

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A statement and its witness as morvat_prove takes them.
struct Statement {
  std::vector<uint8_t> bundle;
  std::unique_ptr<testing::ExampleWitness> example;
  std::unique_ptr<test::TestProgram> program;
  std::vector<morvat_column> main;
  std::vector<std::vector<morvat_column>> chiplet_columns;
  std::vector<morvat_chiplet_witness> chiplets;
  size_t tables = 1;
};

std::vector<morvat_column> columns_of(const ColumnTrace& trace) {
  std::vector<morvat_column> out;
  for (const TraceColumn& c : trace.columns()) out.push_back({column_type_code(c.col_type()), c.len(), c.data()});
  return out;
}

// The example program; or, with chiplets, the small test program.
std::unique_ptr<Statement> statement(bool chiplets, bool zk) {
  auto s = std::make_unique<Statement>();
  if (!chiplets) {
    s->bundle = !zk ? testing::example_bundle(kLogRows)
                    // The example's 64 outer queries reach about 53 bits at this height.
                    : testing::example_variant({{"\"zero_knowledge\": false", "\"zero_knowledge\": true"},
                                                {"\"min_security_bits\": 100", "\"min_security_bits\": 50"}});
    s->example = std::make_unique<testing::ExampleWitness>(kLogRows, 5);
    EXPECT_TRUE(s->example->ok());
    s->main.assign(s->example->columns(), s->example->columns() + s->example->size());
    return s;
  }
  s->program = std::make_unique<test::TestProgram>(test::build_test_program(kLogRows, 6));
  ProofConfig config;
  config.num_queries = 64;
  config.min_security_bits = 0;
  config.outer_queries = 64;
  config.zero_knowledge = zk;
  config.log_inv_rate = 2;
  config.fold_arity_log = 2;
  config.early_stop_vars = 3;
  s->bundle = test::bundle_of_program(s->program->program, uint64_t{1} << kLogRows, s->program->public_inputs, config);
  s->main = columns_of(s->program->main_trace);
  for (const ColumnTrace& t : s->program->chiplet_traces) s->chiplet_columns.push_back(columns_of(t));
  for (size_t i = 0; i < s->chiplet_columns.size(); ++i)
    s->chiplets.push_back({s->chiplet_columns[i].data(), s->chiplet_columns[i].size(),
                           s->program->chiplet_traces[i].num_rows()});
  s->tables = 1 + s->chiplets.size();
  return s;
}

bool pipeline_unfinished(const testing::ProveOutcome& p) {
  return p.status == 9 && p.message.find("the table provers are not built yet") != std::string::npos;
}

// A proof with fixed OS bytes, so that runs can be compared.
testing::ProveOutcome prove(const Statement& s) {
  const std::array<uint8_t, 32> seed = testing::test_seed(3);
  const testing::ScopedOsBytes os(testing::test_seed(40));
  return testing::prove_c(s.bundle, s.main.data(), s.main.size(), s.chiplets.data(), s.chiplets.size(), kLabel,
                          seed.data());
}

struct Case {
  bool chiplets;
  bool zk;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.chiplets ? "Chiplets" : "Example") + (info.param.zk ? "Zk" : "Plain");
}

const Case kCases[] = {{false, false}, {false, true}, {true, false}, {true, true}};

class WholeProof : public ::testing::TestWithParam<Case> {};

TEST_P(WholeProof, AcceptedAndEveryChangedByteRefused) {
  const std::unique_ptr<Statement> s = statement(GetParam().chiplets, GetParam().zk);
  const std::vector<uint8_t>& bundle = s->bundle;
  const testing::ProveOutcome p = prove(*s);
  if (pipeline_unfinished(p)) GTEST_SKIP() << p.message;
  ASSERT_EQ(p.status, 0) << p.message;
  const testing::ReplayReport report = testing::replay_check(bundle, bytes_of(kLabel), p.proof);
  ASSERT_TRUE(report.accepted()) << report.failure;
  EXPECT_EQ(report.zero_knowledge, GetParam().zk);
  EXPECT_EQ(report.tables, s->tables);
  EXPECT_GT(report.sumcheck_rounds, 0u);
  EXPECT_GT(report.merkle_openings, 0u);
  EXPECT_GT(report.fold_queries, 0u);
  EXPECT_EQ(report.outer_columns > 0, GetParam().zk);

  // Another label is another transcript.
  EXPECT_FALSE(testing::replay_check(bundle, bytes_of(kLabel + "!"), p.proof).accepted());

  const testing::DecodeResult original = testing::decode_proof(p.proof);
  ASSERT_TRUE(original.proof.has_value());
  // Every byte of the first and last 192 (root table, vtables, roots, the
  // outer proof's tail), and 320 spread over the rest.
  std::vector<size_t> positions;
  const size_t n = p.proof.size();
  const size_t step = std::max<size_t>(1, n / 320);
  for (size_t i = 0; i < n; ++i)
    if (i < 192 || i + 192 >= n || i % step == step / 2) positions.push_back(i);
  std::mt19937_64 g(GetParam().zk ? 11 : 12);
  size_t padding = 0;
  for (size_t i : positions) {
    std::vector<uint8_t> changed = p.proof;
    changed[i] ^= static_cast<uint8_t>(1 + g() % 255);
    if (!testing::replay_check(bundle, bytes_of(kLabel), changed).accepted()) continue;
    // Accepted: the byte must be one that no field reads.
    const testing::DecodeResult d = testing::decode_proof(changed);
    ASSERT_TRUE(d.proof.has_value()) << "byte " << i;
    EXPECT_TRUE(*d.proof == *original.proof) << "byte " << i << " changes the proof and is accepted";
    ++padding;
  }
  EXPECT_LT(padding * 10, positions.size()) << "most bytes are read";
}

// Without zero knowledge the checker sees every sum in the clear, so a false
// statement that morvat_prove still proves is refused: a broken constraint
// (the zerocheck's rounds no longer start from the LogUp claims) and a bus
// that does not balance (main's m8 feeds the "pm" permutation and nothing
// else). With zero knowledge both live in the outer statement's rows, which
// the checker does not rebuild.
TEST(WholeProofFalse, RefusedWithoutZeroKnowledge) {
  for (int broken : {0, 1}) {
    SCOPED_TRACE(broken == 0 ? "constraint" : "bus");
    const std::unique_ptr<Statement> s = statement(true, false);
    if (broken == 0) {
      test::break_main_witness(*s->program, 5);
    } else {
      s->program->main_trace.columns()[8].mutable_data()[3] ^= 1;
    }
    const testing::ProveOutcome p = prove(*s);
    if (pipeline_unfinished(p)) GTEST_SKIP() << p.message;
    if (p.status != 0) {  // refused by the prover itself
      EXPECT_TRUE(p.proof.empty());
      continue;
    }
    const testing::ReplayReport report = testing::replay_check(s->bundle, bytes_of(kLabel), p.proof);
    EXPECT_FALSE(report.accepted());
    if (broken == 1) {
      EXPECT_NE(report.failure.find("LogUp sums"), std::string::npos) << report.failure;
    }
  }
}

// Runs this binary again with MORVAT_THREADS set, filtered to the child test
// of the same case, and returns the proof it wrote.
std::vector<uint8_t> proof_in_child(const std::string& threads, const std::string& name) {
  const std::string out = ::testing::TempDir() + "whole_proof_" + name + "_" + threads;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("MORVAT_THREADS=", 0) == 0 || entry.rfind(kChildVar, 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("MORVAT_THREADS=" + threads);
  env.push_back(std::string(kChildVar) + "=" + out);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=*WholeProofChild.WriteProof/" + name;
  std::string brief = "--gtest_brief=1";
  char* argv[] = {exe.data(), filter.data(), brief.data(), nullptr};
  std::remove(out.c_str());
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WholeProofChild : public ::testing::TestWithParam<Case> {};

TEST_P(WholeProofChild, WriteProof) {
  const char* out = std::getenv(kChildVar);
  if (out == nullptr) GTEST_SKIP() << "runs as a child of WholeProof.ThreadCountChangesNoByte";
  const testing::ProveOutcome p = prove(*statement(GetParam().chiplets, GetParam().zk));
  if (pipeline_unfinished(p)) return;  // writes nothing: the parent skips
  ASSERT_EQ(p.status, 0) << p.message;
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(p.proof.data()), p.proof.size());
}

TEST_P(WholeProof, ThreadCountChangesNoByte) {
  const std::unique_ptr<Statement> s = statement(GetParam().chiplets, GetParam().zk);
  if (pipeline_unfinished(prove(*s))) GTEST_SKIP() << "the pipeline does not prove tables yet";
  const std::string name = case_name({GetParam(), 0});
  const std::vector<uint8_t> one = proof_in_child("1", name);
  const std::vector<uint8_t> many = proof_in_child("8", name);
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(one, many);
  const testing::ReplayReport report = testing::replay_check(s->bundle, bytes_of(kLabel), one);
  EXPECT_TRUE(report.accepted()) << report.failure;
}

INSTANTIATE_TEST_SUITE_P(Programs, WholeProofChild, ::testing::ValuesIn(kCases), case_name);
INSTANTIATE_TEST_SUITE_P(Programs, WholeProof, ::testing::ValuesIn(kCases), case_name);

}  // namespace
}  // namespace morvat
