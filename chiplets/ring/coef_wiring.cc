/*
 * Describes a chiplet's end of the coefficient bus and checks the labels of an NTT schedule before
 * completing it. step_reads and step_writes flatten each step into label lists, and
 * pqc_wiring_check applies its rules to those lists. Fresh labels are drawn from the caller's
 * counter only once the rules have passed, so a schedule they reject leaves the counter unchanged.
 */
#include "chiplets/ring/coef_wiring.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace morvat {

namespace {

BusSource column_source(uint64_t column, const char* label) { return {{SourceKind::Column{column}}, label}; }

// Merges one lambda per alternative into a single visitor; std::visit then fails to compile if an
// NttStep alternative has no matching lambda.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

PermutationCheckSpec coef_bus_endpoint(uint64_t label_column, uint64_t position_column, uint64_t value_column,
                                       uint64_t selector_column) {
  PermutationCheckSpec sends;
  sends.kind = BusKind::Permutation;
  sends.sources = {column_source(label_column, "zorna_coef_poly"), column_source(position_column, "zorna_coef_pos"),
                  column_source(value_column, "zorna_coef_val")};
  sends.selector = selector_column;
  sends.clock_waiver_reason = kCoefBusWaiver;
  return sends;
}

std::vector<uint16_t> step_reads(const NttStep& step) {
  return std::visit(Overloaded{[](const NttTransform& t) {
                                 std::vector<uint16_t> r;
                                 // An absent a adds no label at all, so two transforms without one
                                 // do not count as a repeated read.
                                 if (t.a) r.push_back(*t.a);
                                 r.push_back(t.b);
                                 return r;
                               },
                               [](const NttMac& m) {
                                 std::vector<uint16_t> r;
                                 for (const auto& row : m.a) r.insert(r.end(), row.begin(), row.end());
                                 r.insert(r.end(), m.terms.begin(), m.terms.end());
                                 return r;
                               },
                               [](const NttAdd& a) { return std::vector<uint16_t>{a.a, a.b}; }},
                    step);
}

std::vector<uint16_t> step_writes(const NttStep& step) {
  return std::visit(Overloaded{[](const NttTransform& t) { return std::vector<uint16_t>{t.out}; },
                               [](const NttMac& m) { return m.outputs; },
                               [](const NttAdd& a) { return std::vector<uint16_t>{a.out}; }},
                    step);
}

Result<NttSchedule> pqc_wiring_check(const NttParams& params, std::vector<NttStep> steps, LabelCounter& counter) {
  for (const NttStep& s : steps)
    if (const auto* t = std::get_if<NttTransform>(&s); t && (t->inverse > 1 || t->subtract > 1))
      return ProverError::invariant("pw01");

  // One set spans the whole schedule, so a repeat inside a single step fails too: an NttAdd with a
  // = b = 5 is refused.
  std::unordered_set<uint16_t> reads;
  for (const NttStep& s : steps)
    for (uint16_t l : step_reads(s))
      if (!reads.insert(l).second) return ProverError::protocol("ntt_chiplet", "schedule reads a polynomial label twice");
  std::unordered_set<uint16_t> writes;
  for (const NttStep& s : steps)
    for (uint16_t l : step_writes(s))
      if (!writes.insert(l).second)
        return ProverError::protocol("ntt_chiplet", "schedule writes a polynomial label twice");
  // The sets above stay separate because one step may read what another writes; only an overlap
  // within a single step is refused.
  for (const NttStep& s : steps) {
    const std::vector<uint16_t> r = step_reads(s), w = step_writes(s);
    for (uint16_t l : r)
      if (std::find(w.begin(), w.end(), l) != w.end())
        return ProverError::protocol("ntt_chiplet", "step reads its own output label");
  }

  NttSchedule schedule;
  schedule.intermediates.reserve(steps.size());
  for (const NttStep& s : steps) {
    std::vector<uint16_t> fresh;
    if (const auto* t = std::get_if<NttTransform>(&s)) {
      // The loop takes stages - 1 labels: with log2_n = 8, a forward transform gets 7 and an
      // inverse gets 8.
      const uint64_t stages = params.log2_n + t->inverse;
      for (uint64_t i = 1; i < stages; ++i) {
        const std::optional<uint16_t> label = counter.take();
        if (!label) return ProverError::protocol("pqc_wiring", "coef bus labels exhausted: 65535 polynomials per composite");
        fresh.push_back(*label);
      }
    }
    schedule.intermediates.push_back(std::move(fresh));
  }
  // Moved only after the loop, since s and t point into steps.
  schedule.steps = std::move(steps);
  schedule.params = params;
  return schedule;
}

}  // namespace morvat
