#pragma once

// Whole programs around one hash or arithmetic chiplet, for proofs through
// morvat_prove: a main table that requests every tuple the chiplet serves on
// its ordered bus, row for row in the chiplet's emission order, and the
// chiplet's table from its witness generator. The chiplet definitions are the
// catalogue factories' own, so their kernels apply.
//
//   main (2^n rows)  the tuple columns, then sel (Bit, a fixed Cadence that is
//                    one on the first `emitted` rows)
//     sel sel + sel = 0
//     the chiplet's bus, Request side, on the rows where sel is 1
//
// The main table's tuples are the generator's own integers (states, words,
// operands), apart from the chiplet's code.

#include <cstdint>
#include <vector>

#include "program/column_trace.h"
#include "program/program.h"

namespace morvat::test {

struct ChipletProgram {
  Program program;  // the chiplet definitions, one a table
  ColumnTrace main_trace;
  std::vector<ColumnTrace> chiplet_traces;  // one a definition
};

// The catalogue's definition (which declares one block) declaring `blocks`
// blocks: every Cadence fixed column repeated `blocks` times. The fixed
// columns are not part of the chiplet's fingerprint, so the kernel still
// applies.
ChipletDef with_blocks(ChipletDef def, uint64_t blocks);

// `count` Keccak tables of `blocks` permutations of random states each (25
// rows a block, the height the next power of two, at least 32): main
// requests every input and output, table by table, block by block.
ChipletProgram build_keccak_program(uint64_t seed, uint64_t count = 1, uint64_t blocks = 1);

// Integer arithmetic on w-bit operands (w = 32 or 64): every opcode, with
// the wrap and borrow edges, in a table of 16 rows.
ChipletProgram build_int_arith_program(uint64_t w, uint64_t seed);

// One SHA-256 compression of a random in-state and block at r rounds a row
// (the definition holds one block): main requests (in, msg, out), out the
// state after round 63 without the feed-forward.
// `count` tables of `blocks` compressions each (64 / r rows a block, the
// height the next power of two).
ChipletProgram build_sha256_program(uint64_t r, uint64_t seed, uint64_t count = 1, uint64_t blocks = 1);

// One 2048-bit base^65537 mod N of random odd N (top bit set) and base < N
// (the definition holds one block of 1,024 rows): main requests (N, base,
// result).
// `count` modexps, one chiplet table each.
ChipletProgram build_modexp_program(uint64_t seed, uint64_t count = 1);

}  // namespace morvat::test
