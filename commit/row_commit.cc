/*
 * Sizes the outer statement, lays its values out in rows, encodes the rows and commits to their
 * columns in a Merkle tree. commit_pad turns the table shapes into a layout and fixes the pad;
 * commit_aux_rows places the multiplication wires by such a layout. Both build zeroed rows of full
 * codeword length, fill the message columns, go through commit_rows and end by absorbing the root,
 * so challenges drawn later depend on what was committed.
 */
#include "commit/row_commit.h"

#include <algorithm>

#include "commit/group_commit.h"
#include "commit/merkle_hash.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"

namespace morvat {
namespace {

constexpr uint64_t kRingSwitchWires = 255;

// The views only borrow the rows, so the rows must outlive the hashing; the tree keeps digests and
// no row values.
MerkleTree tree_of_rows(const std::vector<OuterRow>& rows, uint64_t codeword_len) {
  std::vector<std::span<const B256>> views;
  views.reserve(rows.size());
  for (const OuterRow& r : rows) views.push_back({r.data(), r.size()});
  std::vector<Digest> leaves(codeword_len);
  hash_element_leaves(leaves, 0, views);
  return MerkleTree::build_layers(leaves);
}

// Rows get the full codeword length at once because encoding works in place; the zeros past the
// message are what the encoder expects to find there.
std::vector<OuterRow> zero_rows(uint64_t count, uint64_t len) { return std::vector<OuterRow>(count, OuterRow(len)); }

}  // namespace

// The result fixes the size of the pad and of the wire rows, so the budget check and commit_pad
// must pass the same shapes and max_vars. With max_vars = 20 the scalar count starts at 40 before
// any table adds its own.
std::pair<uint64_t, uint64_t> outer_statement_size(std::span<const TableProofShape> shapes, uint64_t max_vars) {
  uint64_t scalars = 2 * max_vars, wires = 0;
  bool narrow = false;
  for (const TableProofShape& s : shapes) {
    scalars += zerocheck_scalar_count(s);
    wires += s.helper_lanes + s.mul_nodes;
    narrow = narrow || s.narrow_columns;
  }
  if (narrow) wires += kRingSwitchWires;
  return {scalars, wires};
}

// Each task touches only its own row. The rows are taken by value, so on an error they are
// released here and the caller gets none back.
Result<std::vector<OuterRow>> encode_rows(const LigeroCode& code, std::vector<OuterRow> rows) {
  if (rows.empty()) return ProverError::protocol("ligero", "lg03");
  Status s = par::try_for_each_index(rows.size(), [&](size_t i) { return code.encode_row(rows[i]); });
  if (!s.ok()) return std::move(s).error();
  return rows;
}

Result<RowCommitment> commit_rows(const LigeroCode& code, std::vector<OuterRow> rows) {
  Result<std::vector<OuterRow>> encoded = encode_rows(code, std::move(rows));
  if (!encoded) return std::move(encoded).error();
  RowCommitment c;
  c.rows = std::move(encoded).value();
  c.codeword_len = code.n();
  c.tree = tree_of_rows(c.rows, c.codeword_len);
  return c;
}

// Skips the hashing that commit_rows does. The tree is stored without being compared with the
// rows, so the caller must pass the one built from these same rows under the same code.
Result<RowCommitment> ligero_commit_rows(const LigeroCode& code, std::vector<OuterRow> rows, MerkleTree tree) {
  Result<std::vector<OuterRow>> encoded = encode_rows(code, std::move(rows));
  if (!encoded) return std::move(encoded).error();
  RowCommitment c;
  c.rows = std::move(encoded).value();
  c.tree = std::move(tree);
  c.codeword_len = code.n();
  return c;
}

Result<OuterGeometry> outer_block_geometry(const OuterCodeParams& params, uint64_t scalar_count, uint64_t wire_count) {
  const uint64_t g = params.usable;
  if (g == 0) return ProverError::protocol("outer", "message length must be positive");
  // Rounding up by quotient and remainder cannot overflow, unlike adding g - 1 first. With g =
  // 100, 250 scalars give 3 pad rows, and 0 wires still give 1 wire row.
  return OuterGeometry{g, scalar_count / g + (scalar_count % g != 0),
                       std::max<uint64_t>(1, wire_count / g + (wire_count % g != 0)), params.codeword_len};
}

// The result depends only on the layout, the pad and the key, which is what lets the rows be
// rebuilt later instead of kept. With usable 4 and message length 6, pad[9] lands in row 2, column
// 1, and each row takes 2 filler entries, in columns 4 and 5.
Result<std::vector<OuterRow>> build_pad_rows(const OuterLayout& layout, std::span<const B256> pad,
                                             const SecretKey& filler_key) {
  const uint64_t g = layout.params.usable, k = layout.params.message_len, rows = layout.geometry.pad_rows;
  const uint64_t per_row = k - g;
  OneTimePad filler = OneTimePad::expand(filler_key.span(), per_row * rows);
  if (filler.size() != per_row * rows || pad.size() > g * rows)
    return ProverError::protocol("outer", "pad rows do not hold the pad and its filler");
  std::vector<OuterRow> out = zero_rows(rows, layout.geometry.codeword_len);
  for (uint64_t i = 0; i < pad.size(); ++i) out[i / g][i % g] = pad[i];
  for (uint64_t r = 0; r < rows; ++r)
    std::copy_n(filler.entries().begin() + r * per_row, per_row, out[r].begin() + g);
  return out;
}

Result<std::optional<PadCommitment>> commit_pad(std::span<const TableProofShape> shapes, uint64_t max_vars,
                                                Transcript& transcript, const ProofConfig& config,
                                                std::span<const uint8_t, 32> seed, const std::atomic<uint8_t>* cancel) {
  if (!config.zero_knowledge) return std::optional<PadCommitment>{};
  if (cancel_requested(cancel)) return ProverError::cancelled();
  const auto [scalars, wires] = outer_statement_size(shapes, max_vars);
  Result<OuterCodeParams> params = outer_code_params(config, scalars, wires);
  if (!params) return std::move(params).error();
  Result<OuterGeometry> geometry = outer_block_geometry(*params, scalars, wires);
  if (!geometry) return std::move(geometry).error();
  OneTimePad pad;
  {
    // The pad key lives only in this block, whereas the filler key below is kept, since rebuilding
    // the pad rows needs it.
    const SecretKey pad_key = otp_key(seed, transcript, kPadKeyLabel);
    pad = OneTimePad::expand(pad_key.span(), scalars);
  }
  SecretKey filler_key = otp_key(seed, transcript, kPadFillerKeyLabel);
  Result<LigeroCode> code = LigeroCode::create(params->message_len, params->codeword_len);
  if (!code) return std::move(code).error();
  OuterLayout layout{*params, *geometry, std::move(code).value(), scalars, wires};
  Result<std::vector<OuterRow>> rows = build_pad_rows(layout, pad.entries(), filler_key);
  if (!rows) return std::move(rows).error();
  Result<RowCommitment> committed = commit_rows(layout.code, std::move(rows).value());
  if (!committed) return std::move(committed).error();
  const Digest root = committed->tree.root();
  if (cancel_requested(cancel)) return ProverError::cancelled();
  transcript.absorb_bytes("pad_root", root);
  // Only the tree survives from the commitment; the encoded rows are released here.
  return std::optional<PadCommitment>(PadCommitment{std::move(pad), std::move(layout), std::move(filler_key),
                                                    RowCommitment::into_tree(std::move(committed).value())});
}

Result<RowCommitment> commit_aux_rows(const OuterLayout& layout, Transcript& transcript,
                                      std::span<const uint8_t, 32> seed, std::span<const OuterWire> wires,
                                      const std::atomic<uint8_t>* cancel) {
  if (cancel_requested(cancel)) return ProverError::cancelled();
  if (wires.size() != layout.wire_count) return ProverError::protocol("outer", "lp08");
  const uint64_t g = layout.params.usable, k = layout.params.message_len, h = layout.geometry.wire_rows;
  // The expansion is cut into three stretches: filler for all rows, then k - 1 entries for row 3h
  // + 1, then 3g entries for three other mask rows. With g = 4, k = 6 and h = 2 that is 11 rows,
  // 22 filler entries and 22 + 5 + 12 = 39 in all.
  const uint64_t rows = 3 * h + 5, per_row = k - g, filler = per_row * rows;
  OneTimePad aux;
  {
    const SecretKey key = otp_key(seed, transcript, kAuxFillerKeyLabel);
    aux = OneTimePad::expand(key.span(), filler + (k - 1) + 3 * g);
  }
  if (wires.size() > g * h || aux.size() != filler + (k - 1) + 3 * g)
    return ProverError::protocol("outer", "aux rows do not hold the wires and their filler");
  const std::span<const B256> e = aux.entries();
  std::vector<OuterRow> out = zero_rows(rows, layout.geometry.codeword_len);
  // A wire's three values share a column and sit h rows apart: with g = 4 and h = 2, wire 5 goes
  // to column 1 of rows 1, 3 and 5. Unused columns of the last wire rows stay zero.
  for (uint64_t j = 0; j < wires.size(); ++j) {
    out[j / g][j % g] = wires[j].x;
    out[h + j / g][j % g] = wires[j].y;
    out[2 * h + j / g][j % g] = wires[j].z;
  }
  // This must run before row 3h + 1 is written: that row replaces its filler columns too, and a
  // later copy would break its zero sum.
  for (uint64_t r = 0; r < rows; ++r) std::copy_n(e.begin() + r * per_row, per_row, out[r].begin() + g);
  // Row 3h + 1: k - 1 entries and their sum, so that its message sums to zero.
  B256 sum{};
  for (uint64_t c = 0; c + 1 < k; ++c) {
    out[3 * h + 1][c] = e[filler + c];
    sum += e[filler + c];
  }
  // In a binary field a value added to itself is zero, so appending the sum cancels it.
  out[3 * h + 1][k - 1] = sum;
  const uint64_t base = filler + k - 1;
  // Row 3h + 3 is not written here: its usable columns stay zero and it holds only filler.
  for (uint64_t c = 0; c < g; ++c) {
    out[3 * h][c] = e[base + c];
    out[3 * h + 2][c] = e[base + g + c];
    out[3 * h + 4][c] = e[base + 2 * g + c];
  }
  Result<RowCommitment> committed = commit_rows(layout.code, std::move(out));
  if (!committed) return std::move(committed).error();
  if (cancel_requested(cancel)) return ProverError::cancelled();
  transcript.absorb_bytes("aux_root", committed->tree.root());
  return committed;
}

}  // namespace morvat
