#pragma once

// The commitment layer of the outer (Ligero-style) statement: rows of B256
// values encoded with the outer code and committed under one Merkle tree
// whose leaf j hashes column j across all rows (tower form, tag 0x03). With
// zero knowledge the pipeline commits the pad rows (the one-time pad that
// masks every revealed scalar, with filler) right after the trace root, and
// the aux rows (the multiplication wires and five mask rows) before the
// outer proof. Rows hold pad, filler and wire material: wiped when released.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "commit/fold_params.h"
#include "commit/mask_seeds.h"
#include "commit/merkle_tree.h"
#include "commit/one_time_pad.h"
#include "commit/proof_config.h"
#include "field/binary_field.h"
#include "field/ligero_code.h"
#include "platform/result.h"
#include "platform/wiping_vector.h"
#include "program/transcript.h"
#include "skip/skip_plan.h"

namespace morvat {

// One row: codeword_len values; before encoding only the first message_len
// may be non-zero.
using OuterRow = WipingVector<B256>;

struct OuterGeometry {
  uint64_t usable = 0;
  uint64_t pad_rows = 0;   // ceil(scalar_count / usable)
  uint64_t wire_rows = 0;  // max(1, ceil(wire_count / usable))
  uint64_t codeword_len = 0;
  friend bool operator==(const OuterGeometry&, const OuterGeometry&) = default;
};

struct OuterLayout {
  OuterCodeParams params;
  OuterGeometry geometry;
  LigeroCode code;
  uint64_t scalar_count = 0;  // the pad entries
  uint64_t wire_count = 0;    // the wires the aux rows hold
};

// A multiplication wire: x y + z = 0.
struct OuterWire {
  B256 x, y, z;
  friend bool operator==(const OuterWire&, const OuterWire&) = default;
};

struct RowCommitment {
  std::vector<OuterRow> rows;  // encoded, codeword_len values each
  MerkleTree tree;
  uint64_t codeword_len = 0;

  // Keeps the tree and releases the rows.
  static MerkleTree into_tree(RowCommitment commitment) { return std::move(commitment.tree); }
};

struct PadCommitment {
  OneTimePad pad;  // scalar_count entries, cursor 0
  OuterLayout layout;
  SecretKey filler_key;
  MerkleTree tree;  // of the encoded pad rows, which are rebuilt when needed
};

// (scalar_count, wire_count) of the outer statement: the tables' revealed
// scalars plus 2 max_vars; their helper lanes and Mul nodes, plus the 255
// squaring wires of ring switching once when any table has a narrow column.
std::pair<uint64_t, uint64_t> outer_statement_size(std::span<const TableProofShape> shapes, uint64_t max_vars);

// Every row encoded in place, in parallel; no rows is Protocol ("ligero",
// "lg03"), a row of another length the code's error.
Result<std::vector<OuterRow>> encode_rows(const LigeroCode& code, std::vector<OuterRow> rows);
// The rows encoded and committed.
Result<RowCommitment> commit_rows(const LigeroCode& code, std::vector<OuterRow> rows);
// The rows encoded and paired with a tree built before from the same rows.
Result<RowCommitment> ligero_commit_rows(const LigeroCode& code, std::vector<OuterRow> rows, MerkleTree tree);

// Protocol ("outer", "message length must be positive") when usable is 0.
Result<OuterGeometry> outer_block_geometry(const OuterCodeParams& params, uint64_t scalar_count, uint64_t wire_count);

// With zero knowledge: the pad (otp_key "otp_pad"), the filler key
// ("otp_pad_filler"), the pad rows committed and their root absorbed as
// "pad_root". Without it: no commitment, nothing read, nothing absorbed. The
// cancel flag is polled after the zero-knowledge test and before the absorb.
Result<std::optional<PadCommitment>> commit_pad(std::span<const TableProofShape> shapes, uint64_t max_vars,
                                                Transcript& transcript, const ProofConfig& config,
                                                std::span<const uint8_t, 32> seed, const std::atomic<uint8_t>* cancel);

// The pad rows: pad entry i at row i / usable, column i mod usable; row r's
// filler (expanded from the key) in columns usable .. message_len - 1.
Result<std::vector<OuterRow>> build_pad_rows(const OuterLayout& layout, std::span<const B256> pad,
                                             const SecretKey& filler_key);

// The 3h + 5 aux rows (wires' x, y and z, then five mask rows) committed and
// their root absorbed as "aux_root". Errors: the cancellation error (at entry
// and before the absorb), Protocol ("outer", "lp08") for a wire count other
// than the layout's, ("outer", "aux rows do not hold the wires and their
// filler").
Result<RowCommitment> commit_aux_rows(const OuterLayout& layout, Transcript& transcript,
                                      std::span<const uint8_t, 32> seed, std::span<const OuterWire> wires,
                                      const std::atomic<uint8_t>* cancel);

}  // namespace morvat
