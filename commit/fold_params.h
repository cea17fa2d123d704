#pragma once

// The fold commitment's parameters: the records every committed unit and fold
// group of a proof gets (built by fold_group_params from one spec per unit),
// the checks a configuration and a layout must pass with their ParamError
// texts, and the soundness estimates in bits, 256 being the bit size of a
// challenge. Logarithms are 32.32 fixed-point integers (fx_log2), so every
// estimate is exact integer arithmetic.

#include <cstdint>
#include <span>
#include <vector>

#include "commit/proof_config.h"
#include "platform/result.h"

namespace morvat {

enum class UnitKind : uint8_t { Trace = 0, Helper = 1, Mask = 2 };

// The codeword field of a unit, also the lane width of its cells.
inline constexpr uint8_t kUnitFieldB32 = 0;
inline constexpr uint8_t kUnitFieldB64 = 1;
inline constexpr uint8_t kUnitFieldB128 = 2;
// Bytes of one codeword element of each field.
inline constexpr uint64_t unit_element_bytes(uint8_t field) { return field == 0 ? 4 : field == 1 ? 8 : 16; }

// One unit before the mask units, as the layout describes it.
struct FoldUnitSpec {
  uint64_t log_rows = 0;
  uint64_t log_columns = 0;  // ceil(log2(columns)), 0 below two columns
  uint64_t noise_columns = 0;
  UnitKind kind = UnitKind::Trace;
  uint8_t value_class = 0;  // 2 for B128 values, 1 for B64, 0 below; helper units 2
  friend bool operator==(const FoldUnitSpec&, const FoldUnitSpec&) = default;
};

struct FoldUnit {
  uint64_t vars = 0;        // max(log_rows + log_columns, e - b)
  uint64_t joins_late = 0;  // 1 when the unit enters the fold after the first round
  uint64_t offset = 0;      // (b - ((e - vars) mod b)) mod b
  uint64_t leaf_log = 0;    // log2 of the unit's elements in each leaf of its group
  uint64_t noise_cells = 0;
  uint64_t log_rows = 0;
  uint64_t log_columns = 0;
  uint64_t noise_columns = 0;
  UnitKind kind = UnitKind::Trace;
  uint8_t value_class = 0;
  uint8_t field = 0;  // kUnitFieldB32 .. kUnitFieldB128
  friend bool operator==(const FoldUnit&, const FoldUnit&) = default;
};

struct FoldGroup {
  std::vector<uint64_t> units;  // ascending; empty in a round group
  uint8_t skip = 0;             // 0 committed group, 1 fold-round group
  uint8_t kind = 0;             // committed groups: 0 the trace units, 1 the others
  uint64_t round = 0;           // round groups: the fold round of the layer
  uint64_t round_end = 1;
  uint64_t leaf_elements = 0;
  uint64_t leaf_bytes = 0;
  uint64_t log_leaves = 0;
  uint64_t cap_level = 0;
  friend bool operator==(const FoldGroup&, const FoldGroup&) = default;
};

struct FoldParams {
  std::vector<FoldUnit> units;
  std::vector<FoldGroup> groups;
  uint64_t max_vars = 0;
  uint64_t final_vars = 0;
  uint64_t fold_arity_log = 0;
  uint64_t log_inv_rate = 0;
  uint64_t num_queries = 0;
  bool johnson = false;  // the fold soundness was accepted in the Johnson regime
  friend bool operator==(const FoldParams&, const FoldParams&) = default;
};

struct SecurityEstimate {
  const char* label;
  uint64_t bits;
};

// Labels of the estimates.
inline constexpr const char* kFoldQueriesLabel = "fold queries";
inline constexpr const char* kFoldProximityLabel = "fold proximity";
inline constexpr const char* kFoldQueriesJohnsonLabel = "fold queries (Johnson)";
inline constexpr const char* kFoldProximityJohnsonLabel = "fold proximity (Johnson)";
inline constexpr const char* kOuterLabel = "outer";

// log2(2N / D) in 32.32 fixed point for positive N and D, 0 when 2N < D: the
// integer part counts the doublings of D that exceed N, then 32 fraction bits
// by repeated squaring of a 60-bit mantissa (128-bit products). Floors the
// exact value, within 2^-31 of it.
uint64_t fx_log2(uint64_t n, uint64_t d);

// The units and groups of the fold commitment: one FoldUnit per spec, then,
// with zero knowledge, the two mask units; the committed groups (trace units,
// then the others); the round groups 1 .. R - 1. Checks, in order: FoldArity
// (fold_arity_log in 1..4), EarlyStop (early_stop_vars >= fold_arity_log -
// 1), TooFewVariables (largest unit below one fold round), CodewordIndex
// (past 64 index bits), NoiseCells, and the fold soundness against
// min_security_bits (SecurityTooLow).
Result<FoldParams> fold_group_params(const ProofConfig& config, std::span<const FoldUnitSpec> specs);

// The noise cells each spec's unit needs under zero knowledge (0 without it
// and for mask units), after the FoldArity and EarlyStop checks.
Result<std::vector<uint64_t>> unit_noise_cells(const ProofConfig& config, std::span<const FoldUnitSpec> specs);

// The estimate of the regime params.johnson names: its smaller term, the
// proximity label only when proximity is strictly smaller.
SecurityEstimate fold_security_estimate(const FoldParams& params);
uint64_t fold_security_bits(const FoldParams& params);

// The outer (Ligero-style) code: `usable` data positions of a row, the
// message length k (rate 1/16), the codeword length n and the query count.
struct OuterCodeParams {
  uint64_t usable = 0;
  uint64_t message_len = 0;
  uint64_t codeword_len = 0;
  uint64_t queries = 0;
  friend bool operator==(const OuterCodeParams&, const OuterCodeParams&) = default;
};

// Sizes the outer code for s masked scalars and w multiplication wires.
// Errors in order: NoMaskScalars, ZeroOuterQueries, OuterDomain (above 2^24),
// and with a non-zero min_security_bits SecurityTooLow "outer".
Result<OuterCodeParams> outer_code_params(const ProofConfig& config, uint64_t scalar_count, uint64_t wire_count,
                                          uint64_t field_bits = 256);
// min(field_bits, queries * log2(2n / (n + 2k))).
uint64_t outer_query_bits(uint64_t field_bits, const OuterCodeParams& params);
// field_bits - ceil(log2 n), at least 0.
uint64_t outer_domain_bits(uint64_t field_bits, const OuterCodeParams& params);
// field_bits - ceil(log2 draws), at least 0 (draws 0 and 1 lose nothing).
uint64_t draw_bits(uint64_t field_bits, unsigned __int128 draws);
// SecurityTooLow {label, draw_bits, min_security_bits} when min_security_bits
// is not 0 and draw_bits falls below it.
Status check_draw_bits(const ProofConfig& config, const char* label, uint64_t field_bits, unsigned __int128 draws);

// ceil(log2 x), 0 for x <= 1.
uint64_t ceil_log2_u64(uint64_t x);
uint64_t ceil_log2_u128(unsigned __int128 x);

}  // namespace morvat
