#pragma once

// How the ring-chiplet tables of one composite hand polynomials to each
// other: coefficient by coefficient over one Permutation bus, "coef", as
// (polynomial label, position, value) tuples. The row that produces a
// coefficient emits its tuple and the one row that consumes it emits the
// same tuple again; over a binary field the two LogUp contributions cancel.
//
// Labels are u16, handed out from 1 within one chiplet construction (0 names
// no polynomial). The NTT chiplet's schedule passes pqc_wiring_check, whose
// rules (a label read at most once and written at most once, no step reading
// its own output) make every tuple occur exactly twice: that is why the bus
// needs no row clock, and what its waiver states. chiplets/ring/pqc/census.h
// counts the emissions of built definitions.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "chiplets/ring/ntt_params.h"
#include "platform/result.h"
#include "program/permutation_check.h"

namespace morvat {

// The waiver every coefficient-bus endpoint carries.
inline constexpr const char* kCoefBusWaiver =
    "see morvat-pqc/src/census: every nonzero (poly, pos) has exactly two emitters, and the table that produces it "
    "is one of them";

// The next free label of one chiplet construction, from 1.
class LabelCounter {
 public:
  LabelCounter() = default;
  explicit LabelCounter(uint32_t next) : next_(next) {}

  // The next label, or none once 65535 has been handed out.
  std::optional<uint16_t> take() {
    if (next_ > 65535) return std::nullopt;
    return static_cast<uint16_t>(next_++);
  }
  uint32_t next() const { return next_; }

 private:
  uint32_t next_ = 1;
};

// The endpoint: sources label ("zorna_coef_poly"), position ("zorna_coef_pos")
// and value ("zorna_coef_val"), all virtual columns of the chiplet, emitted on
// rows whose selector is 1; the census waiver, no clock source.
PermutationCheckSpec coef_bus_endpoint(uint64_t label_column, uint64_t position_column, uint64_t value_column,
                                       uint64_t selector_column);

// An NTT (inverse = 1: the inverse NTT, scaled by n_inv) of B; an inverse
// with A adds A to the result, or subtracts the result from A with subtract
// set. Both bytes are 0 or 1 (pqc_wiring_check refuses anything else).
struct NttTransform {
  std::optional<uint16_t> a;
  uint16_t b = 0;
  uint16_t out = 0;
  uint8_t inverse = 0;
  uint8_t subtract = 0;
  friend bool operator==(const NttTransform&, const NttTransform&) = default;
};

// out[o] = sum_j +-a[o][j] terms[j] coefficient-wise (bit 0 of signs[j] set:
// subtract the term).
struct NttMac {
  std::vector<std::vector<uint16_t>> a;
  std::vector<uint16_t> terms;
  std::vector<uint8_t> signs;
  std::vector<uint16_t> outputs;
  friend bool operator==(const NttMac&, const NttMac&) = default;
};

// out = a + b coefficient-wise.
struct NttAdd {
  uint16_t a = 0;
  uint16_t b = 0;
  uint16_t out = 0;
  friend bool operator==(const NttAdd&, const NttAdd&) = default;
};

// One step of an NTT chiplet's schedule; the alternatives in kind order
// (Transform 0, Mac 1, Add 2).
using NttStep = std::variant<NttTransform, NttMac, NttAdd>;

// Transform: A when present, then B; Mac: a row by row, then the terms; Add:
// A, B.
std::vector<uint16_t> step_reads(const NttStep& step);
// Transform and Add: out; Mac: the outputs.
std::vector<uint16_t> step_writes(const NttStep& step);

struct NttSchedule {
  std::vector<NttStep> steps;
  // Per step, the fresh labels of a Transform's inner stages (log2_n +
  // inverse - 1 of them), empty for the other kinds.
  std::vector<std::vector<uint16_t>> intermediates;
  // The ring words (mac_outputs is not read).
  NttParams params;
};

// The label rules of a schedule, first failure returned (ProverError::Protocol):
//   ("ntt_chiplet", "schedule reads a polynomial label twice"),
//   ("ntt_chiplet", "schedule writes a polynomial label twice"),
//   ("ntt_chiplet", "step reads its own output label"),
// then the intermediates from the counter, ("pqc_wiring", "coef bus labels
// exhausted: 65535 polynomials per composite") when it runs out. A Transform
// whose inverse or subtract byte is neither 0 nor 1 is the invariant error
// "pw01", before any of these. Nothing checks that a read label is written
// by an earlier step: it may come from another table.
Result<NttSchedule> pqc_wiring_check(const NttParams& params, std::vector<NttStep> steps, LabelCounter& counter);

}  // namespace morvat
