// Whole proofs through morvat_prove, checked by the replay checker: the
// example program and the test program of a main table and two chiplets
// with buses, with zero knowledge on and off; single-byte changes are
// refused; the proof does not depend on the thread count.

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/blake3_hasher.h"
#include "tests/prover/example_fixture.h"
#include "tests/support/proof_programs.h"
#include "tests/support/prover_seams.h"
#include "tests/support/replay_checker.h"

// Proves whole programs through the C interface and hands the bundle, label and proof to a
// separate replay checker, which must accept them. Further tests flip single bits of a valid
// proof, compare digests of proofs made with different thread counts, and read proofs back through
// flatc to see which fields are present. The thread-count test needs a fresh process per count:
// run_child starts this binary again with settings in its environment, ReportProof makes the proof
// there, and the result returns through a temporary file. Both ends must agree on the variable
// names and the file's contents.
extern char** environ;

namespace morvat {
namespace {

const std::string kLabel = "whole-proof";

// The span points into kLabel, which outlives the tests, so nothing is copied. Prover and checker
// are given the same label.
std::span<const uint8_t> label_bytes() { return {reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()}; }

TEST(PipelineProof, TheExampleProgramIsAccepted) {
  for (unsigned log_rows : {8u, 10u}) {
    testing::ExampleWitness w(log_rows);
    // Bundle and witness must be made for the same height; a differing row count is refused before
    // any proof is made.
    const std::vector<uint8_t> bundle = testing::example_bundle(log_rows);
    const auto seed = testing::test_seed();
    const testing::ProveOutcome out = testing::prove_c(bundle, w.columns(), w.size(), nullptr, 0, kLabel, seed.data());
    ASSERT_EQ(out.status, MORVAT_OK) << out.message;
    const testing::ReplayReport report = testing::replay_check(bundle, label_bytes(), out.proof);
    EXPECT_TRUE(report.accepted()) << "2^" << log_rows << ": " << report.failure;
    EXPECT_EQ(report.tables, 1u);
  }
}

TEST(PipelineProof, TheTestProgramIsAcceptedWithAndWithoutZeroKnowledge) {
  for (bool zk : {false, true}) {
    const test::ProofProgram p(5, 11, test::whole_proof_config(zk));
    const auto seed = testing::test_seed(3);
    const test::ProveResult out = test::prove_program_c(p, kLabel, seed.data());
    ASSERT_EQ(out.status, MORVAT_OK) << (zk ? "zk: " : "") << out.message;
    const testing::ReplayReport report = testing::replay_check(p.bundle, label_bytes(), out.proof);
    EXPECT_TRUE(report.accepted()) << (zk ? "zk: " : "") << report.failure;
    EXPECT_EQ(report.tables, 3u);
    // The checker is not told the mode: it gets only the bundle, the label and the proof, and must
    // arrive at zk from those.
    EXPECT_EQ(report.zero_knowledge, zk);
  }
}

TEST(PipelineProof, SingleByteChangesAreRefused) {
  const test::ProofProgram p(4, 5, test::whole_proof_config(true));
  const auto seed = testing::test_seed(9);
  const test::ProveResult out = test::prove_program_c(p, kLabel, seed.data());
  ASSERT_EQ(out.status, MORVAT_OK) << out.message;
  // The untouched proof has to pass first, or the refusals below would prove nothing.
  ASSERT_TRUE(testing::replay_check(p.bundle, label_bytes(), out.proof).accepted());
  // Bytes spread over the whole proof; a change that no field reads (the
  // alignment padding) may pass, so the test counts the refusals.
  size_t refused = 0, tried = 0;
  // The step spreads at most 97 tries over the proof, and the + 1 keeps it above zero for a proof
  // under 97 bytes. A proof of 10000 bytes gives a step of 104 and 96 positions, 17 to 9897.
  for (size_t at = 17; at < out.proof.size(); at += out.proof.size() / 97 + 1) {
    std::vector<uint8_t> changed = out.proof;
    changed[at] ^= 0x01;
    ++tried;
    refused += !testing::replay_check(p.bundle, label_bytes(), changed).accepted();
  }
  // At least nine in ten must be refused, kept in whole numbers: of 96 tries, 87 refusals pass
  // (870 against 864) and 86 do not.
  EXPECT_GE(refused * 10, tried * 9) << refused << " of " << tried;
}

// The pool reads MORVAT_THREADS once, so each thread count is its own
// process: this binary again, filtered to the child below, which proves with
// the OS bytes given and writes the proof's BLAKE3 digest.
constexpr const char* kResultVar = "MORVAT_TEST_PROOF_RESULT";
// Holds one byte as decimal text; the child fills all 32 OS bytes with it.
constexpr const char* kOsByteVar = "MORVAT_TEST_OS_BYTE";

// Returns what the child wrote, 64 hex digits on success, or a short text saying what failed.
// Callers tell the two apart by length.
std::string run_child(const std::string& threads, uint8_t os_byte, bool zk) {
  char path_template[] = "/tmp/morvat_proof_XXXXXX";
  const int fd = mkstemp(path_template);
  if (fd < 0) return "mkstemp failed";
  // Only the name is needed here: the child opens the file again by its path.
  close(fd);
  const std::string path = path_template;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Inherited settings are dropped first, since a name listed twice would leave it open which
    // value the child reads.
    if (entry.rfind("MORVAT_THREADS=", 0) == 0 || entry.rfind("MORVAT_TEST_", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("MORVAT_THREADS=" + threads);
  env.push_back(std::string(kResultVar) + "=" + path);
  env.push_back(std::string(kOsByteVar) + "=" + std::to_string(os_byte));
  env.push_back(std::string("MORVAT_TEST_ZK=") + (zk ? "1" : "0"));
  std::vector<char*> envp;
  // The pointers are taken only once env is complete, because a later push_back could move the
  // strings and leave them dangling.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=PipelineProofChild.ReportProof";
  std::string brief = "--gtest_brief=1";
  char* argv[] = {exe.data(), filter.data(), brief.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return "spawn failed";
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(path.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + ss.str();
  return ss.str();
}

TEST(PipelineProofChild, ReportProof) {
  const char* path = std::getenv(kResultVar);
  // An ordinary run of the whole binary skips this test. run_child sets the result path, the OS
  // byte and the mode together, and the code below expects all three.
  if (path == nullptr) GTEST_SKIP() << "runs as a child of ProofsDoNotDependOnTheThreadCount";
  std::array<uint8_t, 32> os{};
  os.fill(static_cast<uint8_t>(std::atoi(std::getenv(kOsByteVar))));
  const testing::ScopedOsBytes injected(os);
  const test::ProofProgram p(5, 2, test::whole_proof_config(std::string(std::getenv("MORVAT_TEST_ZK")) == "1"));
  const auto seed = testing::test_seed(1);
  const test::ProveResult out = test::prove_program_c(p, kLabel, seed.data());
  std::ofstream result(path);
  // A failed proof is written as text and the test itself still passes, so the parent receives the
  // reason and prints it when its length check fails.
  if (out.status != MORVAT_OK) {
    result << "status " << out.status << ": " << out.message;
    return;
  }
  const Digest d = Blake3Hasher::hash(out.proof);
  static const char* hex = "0123456789abcdef";
  // High half first: byte 0xa7 becomes "a7", so 32 bytes make 64 digits.
  for (uint8_t b : d) result << hex[b >> 4] << hex[b & 15];
}

TEST(PipelineProof, ProofsDoNotDependOnTheThreadCount) {
  for (bool zk : {false, true}) {
    // The OS byte stays at 7 for all three thread counts, leaving the thread count as the only
    // difference between the runs.
    const std::string one = run_child("1", 7, zk);
    ASSERT_EQ(one.size(), 64u) << one;
    EXPECT_EQ(run_child("2", 7, zk), one);
    EXPECT_EQ(run_child("8", 7, zk), one);
    // Other OS bytes, other masks: another proof.
    if (zk) {
      EXPECT_NE(run_child("1", 8, zk), one);
    }
  }
}

}  // namespace
}  // namespace morvat

namespace morvat {
namespace {

// flatc's own reading of a proof, as JSON.
std::string proof_json(const std::vector<uint8_t>& proof) {
  char dir_template[] = "/tmp/morvat_json_XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return "mkdtemp failed";
  const std::string dir = dir_template;
  {
    // The inner scope closes the stream, so the bytes are on file before flatc opens it.
    std::ofstream out(dir + "/p.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(proof.data()), static_cast<std::streamsize>(proof.size()));
  }
  // --raw-binary makes flatc read a buffer that has no file identifier, and -- separates the
  // schema from the data file.
  const std::string cmd = std::string(MORVAT_FLATC) + " --json --strict-json --raw-binary -o " + dir + " " +
                          MORVAT_SOURCE_DIR + "/wire/proof.fbs -- " + dir + "/p.bin";
  std::string json;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(dir + "/p.json");
    std::stringstream ss;
    ss << in.rdbuf();
    json = ss.str();
  }
  (void)std::system(("rm -rf " + dir).c_str());
  // Empty when flatc fails, which callers see as missing fields.
  return json;
}

bool has_field(const std::string& json, const std::string& name) {
  // The closing quote and colon are part of the search, so "outer" does not match a longer name
  // such as "outer_queries". A match at any depth counts.
  return json.find("\"" + name + "\":") != std::string::npos;
}

TEST(PipelineProof, FlatcReadsTheFieldsEachModeCarries) {
  {
    // No zero knowledge, no bus: neither the helper root nor the outer phase.
    testing::ExampleWitness w(8);
    const auto seed = testing::test_seed();
    const testing::ProveOutcome out =
        testing::prove_c(testing::example_bundle(8), w.columns(), w.size(), nullptr, 0, kLabel, seed.data());
    ASSERT_EQ(out.status, MORVAT_OK) << out.message;
    const std::string json = proof_json(out.proof);
    ASSERT_FALSE(json.empty());
    EXPECT_NE(json.find("\"version\": 9"), std::string::npos) << json.substr(0, 200);
    for (const char* f : {"trace_root", "main_sumcheck", "main_logup", "main_claims", "pcs"})
      EXPECT_TRUE(has_field(json, f)) << f;
    for (const char* f : {"logup_h_root", "pad_root", "outer"}) EXPECT_FALSE(has_field(json, f)) << f;
  }
  {
    const test::ProofProgram p(5, 4, test::whole_proof_config(true));
    const auto seed = testing::test_seed(2);
    const test::ProveResult out = test::prove_program_c(p, kLabel, seed.data());
    ASSERT_EQ(out.status, MORVAT_OK) << out.message;
    const std::string json = proof_json(out.proof);
    for (const char* f : {"trace_root", "logup_h_root", "pad_root", "outer", "chiplet_sumchecks", "chiplet_logups",
                          "chiplet_claims"})
      EXPECT_TRUE(has_field(json, f)) << f;
    const size_t at = json.find("\"chiplet_num_rows\":");
    ASSERT_NE(at, std::string::npos);
    std::string rows;
    // Copies from the opening bracket through the closing one, stopping once the previous
    // character was "]", and drops white space so flatc's line breaks do not matter. Without a
    // bracket, find gives npos, the loop does not run and the comparison fails on an empty string.
    for (size_t i = json.find('[', at); i < json.size() && json[i - 1] != ']'; ++i)
      if (!std::isspace(static_cast<unsigned char>(json[i]))) rows += json[i];
    EXPECT_EQ(rows, "[32,16]");
  }
}

}  // namespace
}  // namespace morvat
