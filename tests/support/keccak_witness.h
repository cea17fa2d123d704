#pragma once

// A test-only Keccak-f[1600] and the chiplet trace it produces, written from
// FIPS 202 alone (rotation offsets and round constants computed by their
// defining walks, not read from the chiplet's tables), so that the chiplet's
// constraints and kernels can be checked against it.
//
// Cell encoding: bit z of a lane is tower coordinate z of its B64 cell, so a
// cell holds the polynomial-form element with those coordinates; round flag r
// is coordinate r of the B32 flag cell.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "program/column_trace.h"

namespace morvat::test {

using KeccakState = std::array<uint64_t, 25>;  // lane x + 5y

// One round and the whole permutation.
void keccak_round(KeccakState& a, unsigned round);
void keccak_f1600(KeccakState& a);

// A sponge over Keccak-f[1600]: the permutation inputs of every absorbed
// block and the digest. rate in bytes; pad is the domain byte (0x06 for
// SHA3, 0x1f for SHAKE); out_len bytes are squeezed.
struct SpongeRun {
  std::vector<KeccakState> inputs;  // the state entering each permutation
  std::vector<uint8_t> digest;
};
SpongeRun keccak_sponge(std::span<const uint8_t> message, size_t rate, uint8_t pad, size_t out_len);

// The chiplet's 28 physical columns for one block per input state, in
// num_rows rows (at least 25 per block); rows past the blocks are zero.
struct KeccakWitness {
  uint64_t num_rows = 0;
  uint64_t blocks = 0;
  std::vector<KeccakState> states;                  // per row, as integers
  std::array<std::vector<uint64_t>, 25> lanes;     // B64 cells
  std::vector<uint32_t> round_flags;               // B32 cells
  std::vector<uint8_t> round_active;
  std::vector<uint8_t> link_select;

  // Borrowed views, in physical column order.
  std::vector<TraceColumn> columns() const;
};
KeccakWitness keccak_witness(std::span<const KeccakState> inputs, uint64_t num_rows);

// The B64 cell whose tower coordinates are the bits of v, and back.
uint64_t keccak_lane_cell(uint64_t v);
uint64_t keccak_cell_lane(uint64_t cell);

}  // namespace morvat::test
