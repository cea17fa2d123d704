#pragma once

// The example program (examples/example_program.json) as the driver tests
// use it: its bundle at a height, a valid witness built by the example's C
// witness builder, and the same decoded and taken in for the pipeline.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "examples/example_witness.h"
#include "morvat_prover.h"

namespace morvat::testing {

inline std::vector<uint8_t> example_bundle(unsigned log_rows) {
  const std::string path = std::string(MORVAT_EXAMPLE_BUNDLE_DIR) + "/example_" + std::to_string(log_rows) + ".bin";
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The example's JSON with each (from, to) replacement applied to its first
// occurrence of `from` (all occurrences when all is set), turned into a
// bundle by flatc against the schema.
inline std::vector<uint8_t> example_variant(const std::vector<std::pair<std::string, std::string>>& replacements,
                                            bool all = false) {
  std::ifstream src(std::string(MORVAT_SOURCE_DIR) + "/examples/example_program.json");
  std::stringstream text;
  text << src.rdbuf();
  std::string json = text.str();
  for (const auto& [from, to] : replacements) {
    for (size_t at = json.find(from); at != std::string::npos; at = json.find(from, at + to.size())) {
      json.replace(at, from.size(), to);
      if (!all) break;
    }
  }
  char dir_template[] = "/tmp/morvat_example_XXXXXX";
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string dir = dir_template;
  std::ofstream(dir + "/v.json") << json;
  const std::string cmd =
      std::string(MORVAT_FLATC) + " -b -o " + dir + " " + MORVAT_SOURCE_DIR + "/wire/bundle.fbs " + dir + "/v.json";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("flatc failed: " + cmd);
  std::ifstream in(dir + "/v.bin", std::ios::binary);
  std::vector<uint8_t> out{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  (void)std::system(("rm -rf " + dir).c_str());
  return out;
}

// Owns the witness buffers; columns() are the descriptors.
class ExampleWitness {
 public:
  explicit ExampleWitness(unsigned log_rows, uint64_t seed = 1) { ok_ = example_witness_build(&w_, log_rows, seed) == 0; }
  ~ExampleWitness() {
    if (ok_) example_witness_free(&w_);
  }
  ExampleWitness(const ExampleWitness&) = delete;
  ExampleWitness& operator=(const ExampleWitness&) = delete;

  bool ok() const { return ok_; }
  const morvat_column* columns() const { return w_.columns; }
  size_t size() const { return EXAMPLE_COLUMNS; }
  example_witness& raw() { return w_; }

 private:
  example_witness w_{};
  bool ok_ = false;
};

inline std::array<uint8_t, 32> test_seed(uint8_t first = 0) {
  std::array<uint8_t, 32> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(first + i);
  return s;
}

// morvat_prove's outcome as a value.
struct ProveOutcome {
  int32_t status = -1;
  std::string message;            // empty on success
  std::vector<uint8_t> proof;     // empty on failure
  bool error_pointer_set = false;  // *out_error was non-null on return
};

inline ProveOutcome prove_c(const std::vector<uint8_t>& bundle, const morvat_column* main, size_t main_len,
                            const morvat_chiplet_witness* chiplets, size_t chiplets_len, const std::string& label,
                            const uint8_t* seed, const morvat_cancel* cancel = nullptr) {
  ProveOutcome out;
  uint8_t* proof = nullptr;
  size_t proof_len = 0;
  // Any value here must be cleared by the call.
  morvat_error* const sentinel = reinterpret_cast<morvat_error*>(&out);
  morvat_error* error = sentinel;
  out.status = morvat_prove(bundle.data(), bundle.size(), main, main_len, chiplets, chiplets_len,
                            reinterpret_cast<const uint8_t*>(label.data()), label.size(), seed, cancel, &proof,
                            &proof_len, &error);
  out.error_pointer_set = error != nullptr;
  if (error == sentinel) {
    out.message = "<out_error not written>";
  } else if (error != nullptr) {
    out.message = morvat_error_message(error);
    morvat_free_error(error);
  }
  if (proof != nullptr) {
    out.proof.assign(proof, proof + proof_len);
    morvat_free_proof(proof, proof_len);
  }
  return out;
}

}  // namespace morvat::testing
