#pragma once

// The Keccak-f[1600] chiplet: a table of blocks of 25 rows, row r < 24 of a
// block holding the state before round r and row 24 the state after the last
// round. One constraint per state bit ties every round row to its successor
// by one round (theta, rho, pi, chi, iota); the table answers the permutation
// bus "keccak_link" with the input (row 0) and output (row 24) of every block.
//
// Columns. Physical: 25 B64 lanes (lane x + 5y, Keccak bit z being tower
// coordinate z of the cell), the B32 round flags (coordinate r set on round
// row r), and the Bit columns round_active (r < 24) and link_select (r = 0,
// 24). Virtual (1,659): the 1,600 lane bits (bit z of lane i at 64 i + z),
// the 32 round-flag bits, the 25 lanes again whole (the bus values), then the
// two Bit columns.
//
// Root l = 320 X + 64 Y + z (X outermost) is state bit (X, Y, z); its
// coefficient in the kernels is coefficient l. The catalogue keys the chiplet
// by the fingerprint of keccak_def_factory's definition, so everything that
// feeds it (columns, root trees, the bus) is fixed here node for node.

#include <cstdint>
#include <span>
#include <string>

#include "platform/result.h"
#include "program/chiplet_def.h"
#include "program/column_type.h"
#include "program/permutation_check.h"
#include "program/service_schema.h"
#include "program/virtual_expander.h"

namespace morvat {

inline constexpr uint64_t kKeccakBlockRows = 25;
inline constexpr uint64_t kKeccakRounds = 24;
inline constexpr uint64_t kKeccakStateBits = 1600;
inline constexpr uint64_t kKeccakNumRoots = 1600;
// Virtual columns.
inline constexpr uint64_t kKeccakRoundFlagColumn = 1600;  // + m, m < 32
inline constexpr uint64_t kKeccakLaneColumn = 1632;       // + lane index
inline constexpr uint64_t kKeccakRoundActiveColumn = 1657;
inline constexpr uint64_t kKeccakLinkSelectColumn = 1658;
inline constexpr uint64_t kKeccakNumColumns = 1659;
// Physical columns.
inline constexpr uint64_t kKeccakNumPhysical = 28;

// The virtual column of state bit (x, y, z).
constexpr uint64_t keccak_bit_column(unsigned x, unsigned y, unsigned z) { return 64 * (x + 5 * y) + z; }
// The root (and coefficient) of state bit (x, y, z).
constexpr uint64_t keccak_root_index(unsigned x, unsigned y, unsigned z) { return 320 * x + 64 * y + z; }

struct KeccakChiplet {
  // "KeccakChiplet".
  static std::string name();
  // The chiplet's expander, built once per process on first use (any thread).
  static const VirtualExpander& expander();
};

// The 28 physical column types, built once per process on first use.
std::span<const ColumnType> keccak_column_types();

// Appends the chiplet's four expander entries: ExpandBits (25, B64),
// ExpandBits (1, B32), the lanes again from physical column first_lane
// (a reused PassThrough of 25), ControlBits (2).
VirtualExpander keccak_expander(VirtualExpander builder, uint64_t first_lane);

// The responder side of "keccak_link": 25 lane values, then the rank.
ServiceSchema keccak_service_schema();
// The link endpoint's spec: the lanes 1632 .. 1656 on the Service side,
// selected by link_select.
PermutationCheckSpec keccak_link_spec();

// A table shape of `blocks` blocks in num_rows rows: num_rows a power of two
// holding 25 blocks rows; anything else is an internal fault.
void keccak_check_rows(uint64_t num_rows, uint64_t blocks);

// The row predicates of the fixed columns, for the row within a block.
bool keccak_row_is_round(uint64_t row);
bool keccak_row_is_edge(uint64_t row);
bool keccak_row_is_round_r(uint64_t m, uint64_t row);

// The catalogue's definition of the chiplet (one block in 32 rows), or the
// first failing check's error (none fails with these constants).
Result<ChipletDef> keccak_def_factory();

}  // namespace morvat
