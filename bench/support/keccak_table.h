// A Keccak table as the Keccak benchmarks measure it: 2^nv rows of random
// permutations, their witness and the constraints lowered at a random claim
// point, all drawn from one seed (rng goes on from there).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "bench/support/chiplet_lowering.h"
#include "chiplets/hash/keccak_chiplet.h"
#include "tests/support/keccak_witness.h"

namespace morvat::bench {

struct KeccakBenchTable {
  std::mt19937_64 rng;
  std::vector<test::KeccakState> inputs;
  test::KeccakWitness witness;
  std::vector<TraceColumn> columns;  // borrow the witness
  SumcheckInput input;

  KeccakBenchTable(uint64_t nv, uint64_t seed) : rng(seed) {
    static const ChipletDef def = keccak_def_factory().value();
    const uint64_t rows = uint64_t{1} << nv;
    inputs.resize(rows / 25);
    for (auto& s : inputs)
      for (auto& l : s) l = rng();
    witness = test::keccak_witness(inputs, rows);
    columns = witness.columns();
    input = lower(def, columns, nv, rng);
  }
  KeccakBenchTable(const KeccakBenchTable&) = delete;
  KeccakBenchTable& operator=(const KeccakBenchTable&) = delete;
};

}  // namespace morvat::bench
