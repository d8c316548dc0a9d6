// A value-or-error type used by every layer of the driver. Errors travel as
// values; nothing throws across module boundaries, and the C boundary turns the
// error of a failed call into a status code.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace util {

// Wraps an error so that `return util::Err(e);` converts into any Result<T, E>.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
  Result(Err<F> err) : state_(std::in_place_index<1>, std::move(err.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(state_); }
  const E& error() const& { assert(!ok()); return std::get<1>(state_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

  // Converts the error with `f`, keeping a value as it is.
  template <class F>
  auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    if (ok()) return std::move(*this).value();
    return Err{f(std::move(*this).error())};
  }

 private:
  std::variant<T, E> state_;
};

// A result that carries no value on success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
  Result(Err<F> err) : error_(std::in_place, std::move(err.error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  E& error() & { assert(!ok()); return *error_; }
  const E& error() const& { assert(!ok()); return *error_; }
  E&& error() && { assert(!ok()); return std::move(*error_); }

  template <class F>
  auto map_error(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
    if (ok()) return {};
    return Err{f(std::move(*this).error())};
  }

 private:
  std::optional<E> error_;
};

}  // namespace util

#define UTIL_CONCAT_INNER(a, b) a##b
#define UTIL_CONCAT(a, b) UTIL_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define UTIL_TRY(expr)                                          \
  do {                                                          \
    auto&& util_try_result_ = (expr);                           \
    if (!util_try_result_.ok())                                 \
      return ::util::Err{std::move(util_try_result_).error()};  \
  } while (false)

#define UTIL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)   \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return ::util::Err{std::move(tmp).error()}; \
  lhs = std::move(tmp).value()

// `UTIL_ASSIGN_OR_RETURN(auto x, f());` binds the value of f() or returns its error.
#define UTIL_ASSIGN_OR_RETURN(lhs, expr) \
  UTIL_ASSIGN_OR_RETURN_IMPL(UTIL_CONCAT(util_result_, __LINE__), lhs, expr)
