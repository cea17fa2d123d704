#pragma once

// What the two ring chiplets' layouts share: the register file of K outputs
// (each register loads the output column on a row whose write flag is set,
// holds its value otherwise, and is read into the accumulator by its read
// flag), the held value columns and the zero bits past the block.

#include <cstdint>
#include <span>
#include <vector>

#include "program/circuit_builder.h"

namespace morvat {

// The indices of the columns a declaration returned, in order.
std::vector<uint64_t> column_indices(ColRange columns);

// The sum over o of reg_read[o] * regs[o]; zero without registers.
Expr register_reads(AstCell& ast, std::span<const uint64_t> reg_read, std::span<const uint64_t> regs);

// The root sel_step * ((reg' + reg) + write * (out + reg)).
void push_register_step(AstCell& ast, uint64_t reg, uint64_t out, uint64_t write, uint64_t sel_step,
                        const char* name);

// The root sel_hold * (column' + column).
void push_held(AstCell& ast, uint64_t column, uint64_t sel_hold, const char* name);

// One root a bit for the bits of the expanded columns past total_bits.
void push_unused_bits(AstCell& ast, uint64_t total_bits, uint64_t expanded_columns);

}  // namespace morvat
