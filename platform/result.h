#pragma once

// The one result type of the library: a value of T, or the error E that
// prevented it; `Status` (Result<void>) where there is no value. Success of a
// Status is a default-constructed one (`return {};`); an error of any family
// converts on return (`return ParamError::code_rate(3);`), and so does the
// error of another result of the same E (`if (!r.ok()) return r.error();`).
// Reading the side that is not held is an internal fault. Neither may be
// dropped unread: a failure ignored is a failure reported as success.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/internal_fault.h"
#include "platform/prover_error.h"

namespace morvat {

template <class T, class E = ProverError>
class [[nodiscard]] Result {
  static_assert(!std::is_reference_v<T>, "Result holds values");
  static_assert(!std::is_same_v<std::remove_cv_t<T>, E>, "a Result whose value is its error is ambiguous");

 public:
  using value_type = T;
  using error_type = E;

  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(const E& error) : v_(std::in_place_index<1>, error) {}
  Result(E&& error) : v_(std::in_place_index<1>, std::move(error)) {}

  // Values that convert to T in one step of their own (a string literal for a
  // std::string, a vector for a span ...), and sub-errors such as ParamError.
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Result> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, E> && std::is_convertible_v<U, T> &&
             !std::is_convertible_v<U, E>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Result> && !std::is_same_v<std::remove_cvref_t<U>, E> &&
             !std::is_convertible_v<U, T> && std::is_convertible_v<U, E>)
  Result(U&& error) : v_(std::in_place_index<1>, E(std::forward<U>(error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    require_value();
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    require_value();
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    require_value();
    return std::move(*std::get_if<0>(&v_));
  }

  const E& error() const& {
    require_error();
    return *std::get_if<1>(&v_);
  }
  E error() && {
    require_error();
    return std::move(*std::get_if<1>(&v_));
  }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

 private:
  void require_value() const {
    if (v_.index() != 0) [[unlikely]]
      internal_fault("Result: value read from an error result");
  }
  void require_error() const {
    if (v_.index() != 1) [[unlikely]]
      internal_fault("Result: error read from a value result");
  }

  std::variant<T, E> v_;
};

// Success or the error that prevented it.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(const E& error) : error_(error) {}
  Result(E&& error) : error_(std::move(error)) {}

  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Result> && !std::is_same_v<std::remove_cvref_t<U>, E> &&
             std::is_convertible_v<U, E>)
  Result(U&& error) : error_(E(std::forward<U>(error))) {}

  // No conversion to bool: read as "failed", `if (status)` would invert the
  // sense of an optional error; ok() says which is meant.
  bool ok() const { return !error_.has_value(); }

  const E& error() const& {
    require_error();
    return *error_;
  }
  E error() && {
    require_error();
    return std::move(*error_);
  }

  friend bool operator==(const Result&, const Result&) = default;

 private:
  void require_error() const {
    if (!error_) [[unlikely]]
      internal_fault("Status: error read from a success");
  }

  std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace morvat
