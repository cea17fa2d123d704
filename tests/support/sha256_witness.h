#pragma once

// A test-only SHA-256 compression written from FIPS 180-4 and the chiplet
// trace it produces: the message schedule extended to W[0..79] (a block's
// last row reads sixteen words past W[63]), the ten carry words of every
// round in the chiplet's order of association, and the state after round 63
// without the feed-forward. B32 cells hold the polynomial-form element whose
// tower coordinates are the word's bits.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "program/column_trace.h"

namespace morvat::test {

using Sha256State = std::array<uint32_t, 8>;
using Sha256Block = std::array<uint32_t, 16>;

// Every intermediate of one compression.
struct Sha256Rounds {
  std::array<uint32_t, 80> w{};
  std::array<Sha256State, 65> state{};  // before round n; state[64] is the output
  std::array<uint32_t, 64> ch{}, maj{};
  std::array<std::array<uint32_t, 10>, 64> carry{};  // carry word bit i = carry out of bit i
};
Sha256Rounds sha256_rounds(const Sha256State& in, const Sha256Block& msg);

// The compression with the feed-forward, and the hash of a message.
Sha256State sha256_compress(const Sha256State& in, const Sha256Block& msg);
std::array<uint8_t, 32> sha256_digest(std::span<const uint8_t> message);
extern const Sha256State kSha256Iv;

// The chiplet's 35 + 16 r physical columns for the given blocks (each an
// in-state and a message block), 64 / r rows each, then zero rows up to
// num_rows.
struct Sha256Witness {
  uint64_t rounds_per_row = 1;
  uint64_t num_rows = 0;
  std::vector<std::vector<uint32_t>> words;  // the 32 + 16 r B32 columns
  std::array<std::vector<uint8_t>, 3> bits;  // first, not_last, last

  std::vector<TraceColumn> columns() const;
  // Column of carry word j (0 .. 9) of round t of the row, and so on.
  static uint64_t carry_column(uint64_t r, uint64_t t, uint64_t j) { return 32 + 5 * r + 10 * t + j; }
  static uint64_t ch_column(uint64_t r, uint64_t t) { return 32 + 3 * r + t; }
};
Sha256Witness sha256_witness(std::span<const std::pair<Sha256State, Sha256Block>> blocks, uint64_t rounds_per_row,
                             uint64_t num_rows);

uint32_t sha256_word_cell(uint32_t v);

}  // namespace morvat::test
