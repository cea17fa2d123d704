#pragma once

// Honest instances of the evaluation batch, built apart from the evaluator:
// tables of random columns placed in the slots of pool polynomials, the
// polynomials' unit streams over those columns, claimed values computed by
// brute force at random claim points, random claim coefficients, and the
// cells of every polynomial for the reference evaluations.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "commit/mask_stream.h"
#include "field/binary_field.h"
#include "program/transcript.h"
#include "table/eval_batch.h"
#include "table/eval_lanes.h"
#include "tests/support/random_sources.h"

namespace morvat::test {

struct FixtureTableShape {
  uint64_t k = 0;           // 2^k rows
  uint64_t s = 0;           // 2^s skip weights
  uint64_t own_extra = 0;   // the own polynomial's slot variables
  uint64_t run = 0;         // further polynomials of one range
  uint64_t run_extra = 0;   // their slot variables
  bool extra = false;       // an additional polynomial
  uint64_t extra_slots = 0;
  bool narrow = true;       // narrow columns among its columns
};

struct EvalFixture {
  EvalPoolView pool;
  std::vector<std::unique_ptr<MaskStream>> owned;
  std::vector<const MaskStream*> streams;
  std::vector<std::vector<B256>> skip, points, values;  // per table
  std::vector<EvalClaimRecord> claims;
  std::vector<EvalCoefficients> coefficients;
  std::vector<std::vector<B128>> cells;  // per polynomial, cell i = row i mod 2^v of slot i >> v

  // The tables in order, then a polynomial of lane kind 2 (a mask unit of
  // mask_vars variables) when mask_vars is given; R = the largest variable
  // count, R2 = second_rounds.
  static EvalFixture build(SourceArena& arena, const std::vector<FixtureTableShape>& shapes,
                           uint64_t second_rounds, int64_t mask_vars = -1);

  // The claimed values with the pad entries from `first` added (what the
  // tables hand over with zero knowledge).
  void hide(std::span<const B256> pad, uint64_t first);

  // The sum over tables and columns of m_F (A1 + b_t A2) from the claims alone
  // (slice j at T_(j w), a narrow slice through its type's weight map under
  // the mixing challenges, as drawn): for honest claims, the sum of the
  // lanes' starting sums.
  B256 claimed_total(std::span<const B256> rmix) const;

 private:
  std::vector<std::vector<uint8_t>> bytes_;  // column cells
  std::vector<std::vector<B128>> slices_;    // B128 unit values
};

// Small tables of every arrangement: a range of three polynomials with an
// additional one, a table whose rows fill its polynomial, two ranges of
// different widths, a one-row table whose lane switches before the first
// round; R = 4 with R2 = 2, and a mask polynomial of R - 2 variables.
std::vector<FixtureTableShape> small_shapes(bool narrow = true);

// Larger rows (parallel row sums, folds over many chunks): R = 13, R2 = 3.
std::vector<FixtureTableShape> large_shapes();

// The round polynomial through (x_0, y0), (x_1, y1), (x_2, y2) at r, x_i the
// element whose tower form is i (Lagrange, written out).
B256 lagrange3(const std::array<B256, 3>& y, const B256& r);

// A verifier of the batch's transcript: the draws, every round's value at 0
// from the running claim, the challenges, "final_val" and "eval_masters";
// with a pad the claim is the masked one. The transcript ends where the
// prover's does.
::testing::AssertionResult replay_eval_batch(Transcript& t, const EvalPoolView& pool, const EvalBatchOutput& out,
                                             const B256& initial_claim);

// Master evaluation i: polynomial i (cells[i]) at the last u challenges; its
// opening table: its first h row variables and first D - h slot variables
// free, the others at their challenges; for every polynomial with a lane.
::testing::AssertionResult check_openings(const EvalPoolView& pool, const EvalBatchOutput& out,
                                          const std::vector<std::vector<B128>>& cells);

}  // namespace morvat::test
