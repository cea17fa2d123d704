#pragma once

// Ring switching's squaring wires. A narrow evaluation claim is one lane of a
// packed B128 element, so its part of the evaluation batch is a linearized
// polynomial of its pad entry p with Frobenius powers of its public
// coefficient v: sum over i of w_g[i] p v^(2^i), w_g its group's
// coefficients. The statement checks all of them at once through a chain of
// 255 squarings: with d[255 - i] the sum of those terms for power i, wire i
// is (a_i, a_i, a_i^2) with a_254 = d[254] and a_i = d[i] + a_(i+1)^2.

#include <span>
#include <vector>

#include "commit/one_time_pad.h"
#include "commit/outer/outer_statement.h"
#include "commit/row_commit.h"
#include "field/binary_field.h"
#include "platform/result.h"
#include "platform/wiping_vector.h"

namespace morvat {

// d[0 .. 255): d[255 - i] = sum over the groups g of c_g[i] sum over the
// narrow terms of g of p v^(2^i), i = 1 .. 255; d has no entry for i = 0.
// The pad entries are read by index. ("outer", "lp05") for a term whose pad
// entry is missing.
Result<WipingVector<B256>> ring_switch_coefficients(const OuterStatement& statement, std::span<const B256> pad);

// The 255 squaring wires, in index order, or none when the statement has no
// squaring chain. The pad (absent without zero knowledge) is read by index;
// its cursor does not move. ("outer", "lp05") for a missing pad entry.
Result<WipingVector<OuterWire>> prove_ring_switch(const OuterStatement& statement, const OneTimePad* pad);

}  // namespace morvat
