#pragma once

// The zero-knowledge keys and the mask streams of the committed units. Every
// key descends from the proof's root seed: otp_key binds it to the
// transcript through a squeeze taken on a copy (the live transcript does not
// move), table keys and unit seeds follow by derive_seed, and no key ever
// enters the transcript. Keys are wiped when dropped.
//
// Mask ids inside one unit's stream: the unit's added noise columns are !0,
// !1, ...; a table's own noise columns (packed columns of one piece at or
// past the table's column count Q) are j - Q; a helper unit's own noise
// columns are 0, 1, ...; mask unit i is i.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "commit/fold_pool.h"
#include "commit/mask_stream.h"
#include "commit/one_time_pad.h"
#include "platform/result.h"
#include "platform/secure_wipe.h"
#include "platform/wiping_vector.h"
#include "program/column_trace.h"
#include "program/transcript.h"

namespace morvat {

// 32 secret bytes, wiped when dropped.
struct SecretKey {
  std::array<uint8_t, 32> bytes{};

  SecretKey() = default;
  explicit SecretKey(const std::array<uint8_t, 32>& b) : bytes(b) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { secure_wipe_object(bytes); }
  std::span<const uint8_t, 32> span() const { return bytes; }
  friend bool operator==(const SecretKey&, const SecretKey&) = default;
};

// Use labels of otp_key.
inline constexpr std::string_view kTraceKeyLabel = "trace";
inline constexpr std::string_view kPadKeyLabel = "otp_pad";
inline constexpr std::string_view kPadFillerKeyLabel = "otp_pad_filler";
inline constexpr std::string_view kAuxFillerKeyLabel = "otp_aux_filler";
inline constexpr std::string_view kFoldMaskKeyLabel = "fold_mask";

// BLAKE3(seed || label || squeeze "otp_binding" of a copy of the transcript).
SecretKey otp_key(std::span<const uint8_t, 32> seed, const Transcript& transcript, std::string_view label);

// The seed of trace unit u: its table's key for the table's first unit,
// derive_seed(table key, "trace_piece", k) for the table's k-th further run.
SecretKey trace_unit_seed(const FoldPool& pool, uint64_t unit, std::span<const SecretKey> table_keys);

// Where a unit's helper polynomials lie in a table's B128 planes: one range
// of plane values per helper polynomial (filled by the LogUp helper
// commitment, which owns the planes).
struct HelperPlanes {
  std::span<const B128> planes;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

// One stream per trace unit, in unit order; table_columns[t] are table t's
// trace columns. Errors (Invariant): "lp10" a table whose columns and noise
// columns differ from its plan, "lp13" a unit past the trace runs, "lp17" a
// single packed piece at a bit offset, "lp18" a packed piece past the trace
// columns, "lp22" a noise column in a further run, the noise-column checks
// and the stream's own.
Result<std::vector<MaskStream>> build_trace_masks(const FoldPool& pool,
                                                  std::span<const std::span<const TraceColumn>> table_columns,
                                                  std::span<const SecretKey> table_keys);

// The streams of the pool's kind-1 group: one per helper unit (table order),
// then, with the fold_mask key, one per mask unit. Errors (Invariant): "lp04"
// helper planes missing for a table with a helper unit, "lp12" plane ranges
// other than its helper polynomials, "lp15" mask units without the key.
Result<std::vector<MaskStream>> build_eval_mask_streams(const FoldPool& pool,
                                                        std::span<const std::optional<HelperPlanes>> helper_planes,
                                                        std::span<const SecretKey> helper_keys,
                                                        const SecretKey* fold_mask_key);

// The group's streams in group order: unit u is streams[u - base] (base 0 for
// the trace group, the trace unit count for the kind-1 group); a unit outside
// [base, base + streams) is Invariant "lp14".
Result<std::vector<const MaskStream*>> select_mask_streams(const FoldGroup& group, std::span<const MaskStream> streams,
                                                           uint64_t base);

// The first `count` columns must be mask columns of ids not seen yet ("lp20"
// fewer columns, "lp21" another kind or a repeated id); their ids join `seen`.
Status check_noise_columns(std::span<const StreamColumn> columns, uint64_t count, std::vector<uint64_t>& seen);

// cells[r] = row r of mask column `id` under the seed, in the lane field
// (field code), lifted into B256; 2^d cells.
Status fill_mask_column(std::span<const uint8_t, 32> seed, uint8_t lane, uint64_t id, std::span<B256> cells);

// A fresh mask column of 2^num_vars cells (fill_mask_column); above 58
// variables a capacity fault.
Result<WipingVector<B256>> next_mask_column(std::span<const uint8_t, 32> seed, uint8_t lane, uint64_t id,
                                            uint64_t num_vars);

// Each claim (tower form) plus the pad's next entry, back in tower form; the
// claims unchanged without a pad. A pad that runs out is Protocol ("outer",
// "one-time pad exhausted").
Result<std::vector<B256>> mask_claims_with_pad(std::span<const B256> claims, OneTimePad* pad);

}  // namespace morvat
