#pragma once

// The central check of a chiplet's inline kernel: a table's zerocheck rounds
// with the kernel in place of its roots give the generic path's round
// polynomials, on 1 and 8 threads, and the thread count changes nothing.

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "field/binary_field.h"
#include "program/inline_kernel.h"
#include "program/sumcheck_input.h"
#include "sumcheck/round_interpolation.h"
#include "sumcheck/sumcheck_state.h"
#include "tests/support/test_pools.h"

namespace morvat::test {

// One round a challenge; make() builds the kernel for in, which packs the
// first packed_rounds rounds. `where` names the case in failure messages.
template <class MakeKernel>
void expect_kernel_rounds_match_generic(const SumcheckInput& in, MakeKernel&& make, std::span<const B256> challenges,
                                        size_t packed_rounds, const std::string& where) {
  std::vector<std::vector<B256>> by_threads[2];
  int ti = 0;
  for (size_t threads : {1, 8}) {
    on_threads(threads, [&] {
      SumcheckState plain = SumcheckState::create(in, {});
      std::vector<std::unique_ptr<InlineKernel>> ks;
      auto k = make();
      ASSERT_NE(k, nullptr);
      ks.push_back(std::move(k));
      SumcheckState with = SumcheckState::create(in, std::move(ks));
      B256 claim = B256::zero();
      for (size_t round = 0; round < challenges.size(); ++round) {
        EXPECT_EQ(with.kernels()[0]->supports_packed(with.round(), with.sources().data(), with.sources().size()),
                  round < packed_rounds)
            << round;
        const auto a = plain.round_poly(claim), b = with.round_poly(claim);
        ASSERT_EQ(a, b) << where << " threads " << threads << " round " << round;
        by_threads[ti].push_back(b);
        claim = eval_round_poly(a, challenges[round]);
        plain.bind(challenges[round]);
        with.bind(challenges[round]);
      }
    });
    ++ti;
  }
  EXPECT_EQ(by_threads[0], by_threads[1]);
}

}  // namespace morvat::test
