#pragma once

// The Ligero-style proof of the outer statement, the last phase of a
// zero-knowledge proof. The pad rows and the aux rows hold, as codewords of
// the outer code, every pad entry (the plain wires) and every multiplication
// wire (x, y, z); the proof shows that the rows are close to codewords, that
// the wires satisfy the statement's affine rows and that x y = z for every
// wire, each test masked by one of the five random aux rows, then opens both
// commitments at sampled positions.
//
// Rows are numbered across the two commitments, the pad rows first. With
// P = pad_rows + 3h (h wire rows) the mask rows are P (proximity base), P + 1
// (zero-sum row) and P + 2 (linear mask), P + 3 (filler only) and P + 4
// (quadratic mask). The transcript sees "outer_r" (P + 4 squeezes),
// "outer_w", "outer_r_lin" (ceil(log2 m) squeezes, m the affine rows),
// "outer_q", "outer_r_quad" (h squeezes), "outer_p0" and "outer_idx".

#include <atomic>
#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

#include "commit/outer/linear_batch.h"
#include "commit/outer/outer_proof.h"
#include "commit/outer/outer_statement.h"
#include "commit/outer/table_outer_part.h"
#include "commit/row_commit.h"
#include "field/binary_field.h"
#include "field/ligero_code.h"
#include "platform/result.h"
#include "program/transcript.h"

namespace morvat {

// The two committed row groups as one matrix.
struct OuterRows {
  const RowCommitment* pad = nullptr;
  const RowCommitment* aux = nullptr;

  uint64_t count() const { return pad->rows.size() + aux->rows.size(); }
  // The row, or none when neither group holds it.
  const OuterRow* row(uint64_t r) const;
};

// The shape of the statement's matrix under the layout.
OuterShape outer_shape(const OuterGeometry& geometry);

// The codeword of X_k, the novel-basis polynomial that vanishes on the
// message domain, with its two self-checks. Errors ("ligero"): "vanisher
// evaluation rejected its length", "response interpolation rejected its
// length", "product evaluation rejected its length", "novel basis element k
// does not vanish on the message domain".
Result<std::vector<B256>> message_vanisher(const LigeroCode& code);

// row b + v row c, pointwise. ("ligero", "lg09") for b or c past the rows or v
// of another length than the codeword; ("ligero", "lg10") for a row neither
// group holds.
Result<std::vector<B256>> row_plus_product(const OuterRows& rows, std::span<const B256> v, uint64_t b, uint64_t c);

// For i < wire_rows: the rows of wire row i's x, y and z.
std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> wire_row_triples(const OuterGeometry& geometry);

// count squeezes of "outer_r_quad", in polynomial form.
std::vector<B256> draw_quadratic_challenges(Transcript& transcript, uint64_t count);

// One codeword per weight row, in parallel; ("ligero", "weight message exceeds
// the code length") for a row longer than the message.
Result<std::vector<std::vector<B256>>> encode_weight_rows(const LigeroCode& code,
                                                          std::span<const std::vector<B256>> rows);

// The 2k coefficients (tower form) of M1 + V M2 + sum enc_i row_(index_i).
// ("ligero", "lg08") for a count mismatch or an index past the rows.
Result<std::vector<B256>> linear_test(const OuterRows& rows, std::span<const std::vector<B256>> encoded,
                                      std::span<const uint64_t> indices, std::span<const B256> vanisher,
                                      uint64_t mask_row, const LigeroCode& code);

// The 2k coefficients (tower form) of M3 + V M4 + sum r_j (x_j y_j + z_j).
// ("ligero", "lg06") for a challenge count other than the triples', ("ligero",
// "lg07") for a triple row past the rows.
Result<std::vector<B256>> quadratic_test(const OuterRows& rows,
                                         std::span<const std::tuple<uint64_t, uint64_t, uint64_t>> triples,
                                         std::span<const B256> challenges, std::span<const B256> vanisher,
                                         uint64_t mask_row, const LigeroCode& code);

// "outer_idx": `queries` positions below n, sorted, repeats removed.
Result<std::vector<uint64_t>> sample_outer_columns(Transcript& transcript, uint64_t n, uint64_t queries);

// The opening of one committed row group at sorted, distinct positions: the
// positions, every row's value at each (tower form), the siblings the
// positions do not determine (from the leaves up, ascending within a level)
// and the cap (2^cap_level nodes, those not determined). Errors ("ligero"):
// "lg01" for a position past the codeword, "lg02" for a tree that left out
// levels.
Result<OuterOpening> open_outer_columns(const RowCommitment& commitment, std::span<const uint64_t> positions,
                                        uint64_t queries);

// The outer proof over the pad and aux commitments. Errors: ("ligero",
// "lg04") for commitments of different codeword lengths, ("ligero", "lg05")
// unless they hold P + 5 rows, the errors of the steps above, of the linear
// batch and of coefficient extraction, and the cancellation error (polled
// after "outer_w" and after "outer_q").
Result<OuterProof> prove_outer(const OuterLayout& layout, Transcript& transcript,
                               std::span<const TableOuterPart> tables, const OuterStatement& statement,
                               const RowCommitment& pad, const RowCommitment& aux,
                               const std::atomic<uint8_t>* cancel);

}  // namespace morvat
