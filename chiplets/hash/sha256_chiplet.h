#pragma once

// The SHA-256 chiplet: the 64 rounds of the compression function for one
// message block, r = rounds_per_row rounds a row (r = 1, 2, 4, 8, 16), a
// block in 64 / r rows. Row j of a block receives the working variables a..h
// before round j r (`in`) and the schedule window W[j r .. j r + 15] (`msg`);
// every round commits its new a and e, its schedule word, Ch, Maj and one
// carry word for each of its ten 32-bit additions, so that every root has
// degree at most 2. `out` holds the state after round 63 on every row of the
// block (no feed-forward). The block is offered on the service bus
// "sha256_rounds" on its first row: (in, msg, out, rank).
//
// Roots: 480 per round (fifteen families of 32, in the order of
// Sha256RoundRoots below), then 40 row transitions labelled "zero_when":
// 480 r + 40 in all. The catalogue keys each r by the fingerprint of
// sha256_def_factory(r), so the node structure here is the format.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "field/lane_packing.h"
#include "platform/result.h"
#include "program/chiplet_circuit.h"
#include "program/chiplet_def.h"
#include "program/circuit_builder.h"
#include "program/column_type.h"

namespace morvat {

inline constexpr uint64_t kSha256RootsPerRound = 480;
inline constexpr uint64_t kSha256TransitionRoots = 40;

constexpr uint64_t sha256_num_roots(uint64_t r) { return kSha256RootsPerRound * r + kSha256TransitionRoots; }
constexpr uint64_t sha256_num_virtual(uint64_t r) { return 803 + 516 * r; }
constexpr uint64_t sha256_num_physical(uint64_t r) { return 35 + 16 * r; }

// FIPS 180-4's round constants.
extern const std::array<uint32_t, 64> kSha256K;

// Where the chiplet's column groups lie. B32 views of in, msg, out, new a,
// new e, new schedule words and round constants; bit groups of in, msg, a,
// e, w, ch, maj, carry (10 words a round) and k; the three Bit columns.
struct Sha256Layout {
  ColRange in, msg, out, a, e, w, k;
  Packed in_bits, msg_bits, a_bits, e_bits, w_bits, ch_bits, maj_bits, carry_bits, k_bits;
  uint64_t first = 0;
  uint64_t not_last = 0;
  uint64_t last = 0;
  friend bool operator==(const Sha256Layout&, const Sha256Layout&) = default;
};

struct Sha256ColumnTypes {
  std::vector<ColumnType> types;       // 35 + 16 r
  std::array<uint64_t, 13> group_starts;  // physical starts: in, msg, out, a, e, w, ch, maj, carry, k, three Bits
};

// r = 0, r > 16 or 64 mod r != 0: ("sha256_chiplet", "rounds_per_row must
// divide 64 and be at most 16").
Result<Sha256ColumnTypes> sha256_column_types(uint64_t rounds_per_row);

struct Sha256Chiplet {
  ChipletCircuit circuit;
  std::vector<ColumnType> column_types;
  uint64_t rounds_per_row = 0;
  std::array<uint64_t, 13> group_starts{};
  Sha256Layout layout;
  uint64_t num_rows = 0;
  uint64_t num_blocks = 1;

  uint64_t rows_per_block() const { return 64 / rounds_per_row; }

  // Sha256Chiplet::new. Errors in order: the column types' error; num_rows
  // below 64 / r ("sha256_chiplet", "num_blocks must be 1..=num_rows /
  // rows_per_block"); num_rows not a power of two ("circuit", ...); the
  // circuit builder's checks; the finished layout against the declared types
  // ("sha256_chiplet", "physical layout diverged from the circuit
  // declaration").
  static Result<Sha256Chiplet> create(uint64_t num_rows, uint64_t rounds_per_row);
};

// The catalogue's definition of the r-round chiplet (one block, 64 / r rows).
Result<ChipletDef> sha256_def_factory(uint64_t rounds_per_row);

// The layout of the chiplet that create(64 / r, r) builds, or none when it
// does not build. A valid r's layout is kept from its first build here or in
// sha256_def_factory (the catalogue runs the definition factories once a
// process, the kernel factory runs once a table proof and reads only this).
std::optional<Sha256Layout> sha256_chiplet_layout(uint64_t rounds_per_row);

// Row predicates of the fixed columns, for the row within a block.
bool sha256_row_is_first(uint64_t row);
bool sha256_row_not_last(uint64_t rows_per_block, uint64_t row);
bool sha256_row_is_last(uint64_t rows_per_block, uint64_t row);

// One 32-bit word as 32 bit expressions, bit 0 (weight 1) first.
using Sha256Word = std::vector<Expr>;

// Roots x_i + y_i for i = 0 .. 31, no label.
void constrain_lane_pairs32(AstCell& ast, std::span<const Expr> x, std::span<const Expr> y);
// A small sigma: bit i is x[i + p] + x[i + q] + x[i + s] (indices mod 32 for
// the rotations), the shifted term absent for the top s bits.
Sha256Word sha256_sigma_wiring(AstCell& ast, std::span<const Expr> x, unsigned p, unsigned q, unsigned s);
// x + y modulo 2^32 with the committed carry word z: per bit the root
// z_i + carry_i (carry_0 = x_0 y_0, carry_i = (x_i + z_(i-1))(y_i + z_(i-1)) +
// z_(i-1)); returns the sum bits (x_0 + y_0, then Sum(x_i, y_i, z_(i-1))).
Sha256Word add32_with_carries(AstCell& ast, std::span<const Expr> x, std::span<const Expr> y, std::span<const Expr> z);
// One n-ary Sum node.
Expr expr_sum(AstCell& ast, std::span<const Expr> terms);

}  // namespace morvat
