/*
 * Builds short lists of ring steps and checks how polynomial labels are accounted for: which
 * labels a step reads and writes, which lists pqc_wiring_check refuses, and how many fresh labels
 * an accepted list draws from a LabelCounter. The counter is passed in and keeps its position
 * after the call, so each wiring case starts a counter of its own and looks at next() or the
 * handed-out labels afterwards. The last test fixes the order in which labels are reported and the
 * exact contents of the coefficient bus endpoint.
 */
#include "chiplets/ring/coef_wiring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chiplets/ring/ntt_params.h"
#include "program/bus_rules.h"

namespace morvat {
namespace {

const NttParams kDsa = kNttCatalogParams[1];

// A forward step has no A label, and both its inverse and subtract bytes are 0.
NttStep fwd(uint16_t b, uint16_t out) { return NttTransform{std::nullopt, b, out, 0, 0}; }
NttStep inv(std::optional<uint16_t> a, uint16_t b, uint16_t out, uint8_t subtract = 0) {
  return NttTransform{a, b, out, 1, subtract};
}
NttStep mac(std::vector<std::vector<uint16_t>> a, std::vector<uint16_t> terms, std::vector<uint16_t> outs) {
  // One zero sign per term; the size has to be read here, before the return statement moves terms
  // away.
  std::vector<uint8_t> signs(terms.size(), 0);
  return NttMac{std::move(a), std::move(terms), std::move(signs), std::move(outs)};
}
NttStep add(uint16_t a, uint16_t b, uint16_t out) { return NttAdd{a, b, out}; }

std::string text(const ProverError& e) { return e.message(); }

TEST(CoefWiring, ErrorTable) {
  struct Case {
    const char* name;
    std::vector<NttStep> steps;
    const char* component;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"read twice", {fwd(1, 2), add(1, 3, 4)}, "ntt_chiplet", "schedule reads a polynomial label twice"},
      {"written twice, never read", {fwd(1, 5), fwd(2, 5)}, "ntt_chiplet", "schedule writes a polynomial label twice"},
      {"reads before writes", {add(1, 2, 9), add(1, 3, 9)}, "ntt_chiplet", "schedule reads a polynomial label twice"},
      {"own output (Mac)", {mac({{1}}, {2}, {2})}, "ntt_chiplet", "step reads its own output label"},
      {"own output (inverse A)", {inv(3, 1, 3)}, "ntt_chiplet", "step reads its own output label"},
  };
  for (const Case& c : cases) {
    LabelCounter counter(100);
    Result<NttSchedule> r = pqc_wiring_check(kDsa, c.steps, counter);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), ProverError::protocol(c.component, c.message)) << c.name << ": " << text(r.error());
    // A refused schedule takes no labels: the counter still stands at its start of 100.
    EXPECT_EQ(counter.next(), 100u) << c.name;
  }
  // Inverse and subtract bytes other than 0 and 1 are refused first.
  for (auto [inverse, subtract] : {std::pair<uint8_t, uint8_t>{2, 0}, {255, 0}, {1, 2}}) {
    LabelCounter counter;
    // The first step reads its own output label 1, which is an error too, so getting pw01 shows
    // that the bytes of the whole list are examined before any label rule.
    std::vector<NttStep> steps = {fwd(1, 1), NttTransform{std::nullopt, 7, 8, inverse, subtract}};
    Result<NttSchedule> r = pqc_wiring_check(kDsa, steps, counter);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ProverError::invariant("pw01"));
  }
}

TEST(CoefWiring, IntermediatesAndTheLabelCounter) {
  {
    LabelCounter counter;
    Result<NttSchedule> empty = pqc_wiring_check(kDsa, {}, counter);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->steps.empty());
    EXPECT_TRUE(empty->intermediates.empty());
  }
  struct Case {
    NttParams params;
    NttStep step;
    // Number of labels the step draws for its intermediates. In both rings an inverse step takes
    // one more than a forward step, 8 against 7 and 7 against 6, while Add and Mac take none.
    size_t fresh;
  };
  for (const Case& c : {Case{kDsa, fwd(1, 2), 7}, Case{kDsa, inv(std::nullopt, 1, 2), 8},
                        Case{kMlKemRing, fwd(1, 2), 6}, Case{kMlKemRing, inv(3, 1, 2), 7},
                        Case{kDsa, add(1, 2, 3), 0}, Case{kDsa, mac({{1}, {2}}, {3}, {4, 5}), 0}}) {
    LabelCounter counter(10);
    Result<NttSchedule> s = pqc_wiring_check(c.params, {c.step}, counter);
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s->intermediates.size(), 1u);
    ASSERT_EQ(s->intermediates[0].size(), c.fresh);
    // Fresh labels are consecutive from the counter's position: a forward step with kDsa starting
    // at 10 gets 10 to 16 and leaves next() at 17.
    for (size_t i = 0; i < c.fresh; ++i) EXPECT_EQ(s->intermediates[0][i], 10 + i);
    EXPECT_EQ(counter.next(), 10 + c.fresh);
    EXPECT_EQ(s->params, c.params);
  }
  // At 65535 one more label is handed out, then none.
  LabelCounter last(65535);
  EXPECT_EQ(last.take(), std::optional<uint16_t>(65535));
  EXPECT_EQ(last.take(), std::nullopt);
  // A forward step here needs 7 labels. Starting at 65529 it ends exactly on 65535, the last label
  // there is; starting at 65530 it would need 65536 and is refused.
  for (uint32_t start : {65529u, 65530u}) {
    LabelCounter counter(start);
    Result<NttSchedule> s = pqc_wiring_check(kDsa, {fwd(1, 2)}, counter);
    if (start == 65529) {
      ASSERT_TRUE(s.ok());
      EXPECT_EQ(s->intermediates[0].back(), 65535);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), ProverError::protocol("pqc_wiring", "coef bus labels exhausted: 65535 polynomials per composite"));
    }
  }
}

TEST(CoefWiring, ReadsWritesAndTheEndpoint) {
  // The order of the result matters as well as its content: A comes before B.
  EXPECT_EQ(step_reads(inv(4, 5, 6)), (std::vector<uint16_t>{4, 5}));
  EXPECT_EQ(step_reads(fwd(5, 6)), (std::vector<uint16_t>{5}));
  // A Mac lists its matrix row by row and then its terms.
  EXPECT_EQ(step_reads(mac({{1, 2}, {3, 4}}, {5, 6}, {7, 8})), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(step_writes(mac({{1, 2}, {3, 4}}, {5, 6}, {7, 8})), (std::vector<uint16_t>{7, 8}));
  EXPECT_EQ(step_reads(add(1, 2, 3)), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(step_writes(add(1, 2, 3)), (std::vector<uint16_t>{3}));
  // Pins the position of NttMac among the step alternatives, so reordering them fails here.
  EXPECT_EQ(NttStep(NttMac{}).index(), 1u);

  const PermutationCheckSpec e = coef_bus_endpoint(10, 11, 12, 13);
  EXPECT_EQ(e.kind, BusKind::Permutation);
  ASSERT_EQ(e.sources.size(), 3u);
  const char* labels[3] = {"zorna_coef_poly", "zorna_coef_pos", "zorna_coef_val"};
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(e.sources[i].kind, SourceKind{SourceKind::Column{10 + i}});
    EXPECT_EQ(e.sources[i].challenge_label, labels[i]);
  }
  EXPECT_EQ(e.selector, std::optional<uint64_t>(13));
  EXPECT_FALSE(e.recv_selector.has_value());
  // The reason is compared word for word, so a change to its text must be made here as well.
  EXPECT_EQ(*e.clock_waiver_reason,
            "see morvat-pqc/src/census: every nonzero (poly, pos) has exactly two emitters, and the table that "
            "produces it is one of them");
  EXPECT_TRUE(check_clock_waiver(e).ok());
}

}  // namespace
}  // namespace morvat
