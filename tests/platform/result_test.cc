/*
 * Covers Result, which holds a value or an error, and Status, which holds success or an error.
 * Small helper functions return both the way callers do, through implicit conversion from a value,
 * a ProverError or a sub-error. The propagation helpers pass an error from a Status into another
 * Status and on into a Result, and the tests check that its message survives the trip.
 */
#include "platform/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace morvat {
namespace {

Result<std::string> greet(bool fail) {
  if (fail) return ProverError::protocol("prover", "no");
  return "hello";
}

// Accepts 1 to 4 and returns the double, so 2 gives 4, while 0 and 5 are refused. The ParamError
// becomes a ProverError inside the Result without being wrapped by hand.
Result<uint64_t> param_check(uint64_t b) {
  if (b == 0 || b > 4) return ParamError::fold_arity(b);
  return b * 2;
}

TEST(Result, HoldsValueOrError) {
  Result<std::string> ok = greet(false);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(static_cast<bool>(ok));
  EXPECT_EQ(ok.value(), "hello");
  EXPECT_EQ(*ok, "hello");
  EXPECT_EQ(ok->size(), 5u);
  // Calling value() on an rvalue lets the string be moved out, so ok is not read again afterwards.
  std::string moved = std::move(ok).value();
  EXPECT_EQ(moved, "hello");

  Result<std::string> bad = greet(true);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(static_cast<bool>(bad));
  EXPECT_EQ(bad.error().message(), "Protocol error (prover): no");
  // Asking for the side that is not held throws InternalFault, in both directions.
  EXPECT_THROW(bad.value(), InternalFault);
  EXPECT_THROW(Result<std::string>("x").error(), InternalFault);
}

TEST(Result, SubErrorsConvertImplicitly) {
  EXPECT_EQ(param_check(2).value(), 4u);
  Result<uint64_t> r = param_check(5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProverError::Kind::Params);
  EXPECT_EQ(r.error().message(), "fold_arity_log (5) must lie in 1..=4");
}

TEST(Result, MoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, 7);
  // A unique_ptr cannot be copied, so this compiles only if value() on an rvalue hands the pointer
  // over by move.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
  Result<std::vector<int>> v = std::vector<int>{1, 2, 3};
  EXPECT_EQ(v->size(), 3u);
  (*v).push_back(4);
  EXPECT_EQ(v.value().back(), 4);
}

struct CantorLikeError {
  int code;
  friend bool operator==(const CantorLikeError&, const CantorLikeError&) = default;
};

Status check_even(uint64_t v) {
  if (v % 2 != 0) return ProverError::protocol("test", "odd");
  return {};
}

// Propagation from a Result into a Status and back.
Status halve_all(std::vector<uint64_t>& values) {
  // Works in place and stops at the first odd value, so earlier values stay halved: {2, 5} is left
  // as {1, 5} when 5 is refused.
  for (uint64_t& v : values) {
    if (Status s = check_even(v); !s.ok()) return s.error();
    v /= 2;
  }
  return {};
}

// Takes its values by copy, so the halving does not reach the caller's vector. For {2, 4, 6} it
// sums 1 + 2 + 3 = 6.
Result<uint64_t> sum_halves(std::vector<uint64_t> values) {
  if (Status s = halve_all(values); !s.ok()) return s.error();
  uint64_t total = 0;
  for (uint64_t v : values) total += v;
  return total;
}

TEST(Status, SuccessOrError) {
  Status good = check_even(4);
  EXPECT_TRUE(good.ok());
  // Status has no conversion to bool, not even an explicit one, so success must be asked for with
  // ok(). Result does allow the test directly.
  static_assert(!std::is_constructible_v<bool, Status>);
  EXPECT_THROW((void)good.error(), InternalFault);
  EXPECT_EQ(good, Status{});

  Status bad = check_even(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Protocol error (test): odd");
  EXPECT_EQ(bad, Status(ProverError::protocol("test", "odd")));

  Status param = ParamError::code_rate(3);
  ASSERT_FALSE(param.ok());
  EXPECT_EQ(param.error().kind(), ProverError::Kind::Params);
}

TEST(Status, PropagatesThroughResults) {
  EXPECT_EQ(sum_halves({2, 4, 6}).value(), 6u);
  Result<uint64_t> r = sum_halves({2, 5});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Protocol error (test): odd");
}

TEST(Result, OtherErrorTypes) {
  Result<int, CantorLikeError> good = 3;
  EXPECT_EQ(good.value(), 3);
  Result<int, CantorLikeError> bad = CantorLikeError{7};
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), CantorLikeError{7});
  Result<void, CantorLikeError> status = CantorLikeError{1};
  EXPECT_FALSE(status.ok());
  // With no value to hold, a default-constructed Result<void, E> means success.
  EXPECT_TRUE((Result<void, CantorLikeError>{}.ok()));
}

}  // namespace
}  // namespace morvat
