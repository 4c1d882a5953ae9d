// The error value shared by every module: a top message followed by the ordered chain of the
// errors that caused it. Components keep their own error types and convert them with
// `into_error()`; callers add context with `Error::context(...)` or `.context(...)` on a Result.
#pragma once

#include <cassert>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace fw {

class Error {
 public:
  Error() = default;
  // A free text without a cause.
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  // A text whose cause (and that cause's causes) follow it in the chain.
  Error(std::string message, const Error& cause) {
    chain_.reserve(cause.chain_.size() + 1);
    chain_.push_back(std::move(message));
    chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
  }

  // Wraps `inner` in a context text, which becomes the new top.
  static Error context(std::string ctx, const Error& inner) { return Error(std::move(ctx), inner); }

  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // The top message first, then every cause in order.
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain joined by ": ", as the entry prints it.
  std::string to_string() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

// The C library's description of an error number followed by " (os error N)".
std::string os_error_text(int errnum);
// An Error holding os_error_text(errnum).
inline Error os_error(int errnum) { return Error(os_error_text(errnum)); }

// The text of a caught exception: its what() for a std::exception, "unknown exception" otherwise.
// Where an exception is caught at a module's edge, this turns it into an error value.
std::string exception_text(std::exception_ptr e);

template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

// A value or an error, in the manner of std::expected (not available in C++20).
// A Result converts implicitly from its value and from its error type.
template <class T, class E = Error>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, E>, "value and error types must differ");

 public:
  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Result> &&
                                 !std::is_same_v<std::decay_t<U>, E>,
                             int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(const E& e) : v_(std::in_place_index<1>, e) {}
  Result(E&& e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  // Wraps the error (converted to Error) in a context text; a value passes through.
  Result<T, Error> context(std::string ctx) && {
    if (has_value()) return std::move(*this).value();
    return Error::context(std::move(ctx), to_err(std::move(*this).error()));
  }

 private:
  static Error to_err(E&& e) {
    if constexpr (std::is_same_v<E, Error>) return std::move(e);
    else return e.into_error();
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(const E& e) : e_(e) {}
  Result(E&& e) : e_(std::move(e)) {}
  template <class G>
  Result(Unexpected<G> u) : e_(E(std::move(u.error))) {}

  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(!has_value()); return *e_; }
  const E& error() const& { assert(!has_value()); return *e_; }
  E&& error() && { assert(!has_value()); return std::move(*e_); }

  Result<void, Error> context(std::string ctx) && {
    if (has_value()) return {};
    if constexpr (std::is_same_v<E, Error>) return Error::context(std::move(ctx), std::move(*e_));
    else return Error::context(std::move(ctx), e_->into_error());
  }

 private:
  std::optional<E> e_;
};

using Status = Result<void>;

}  // namespace fw

// Propagates the error of a Result-returning expression, converting it to the caller's error
// type. Usage: FW_TRY(f(x)); or auto v = FW_TRY_VALUE(g(y));
#define FW_TRY(expr)                                  \
  do {                                                \
    auto fw_try_r_ = (expr);                          \
    if (!fw_try_r_) return std::move(fw_try_r_).error(); \
  } while (0)

#define FW_CONCAT_INNER_(a, b) a##b
#define FW_CONCAT_(a, b) FW_CONCAT_INNER_(a, b)
// Declares `decl` from the value of a Result-returning expression, or returns its error.
// Usage: FW_TRY_ASSIGN(auto cfg, read_config(path));
#define FW_TRY_ASSIGN(decl, expr) FW_TRY_ASSIGN_IMPL_(FW_CONCAT_(fw_try_t_, __COUNTER__), decl, expr)
#define FW_TRY_ASSIGN_IMPL_(tmp, decl, expr)       \
  auto tmp = (expr);                               \
  if (!tmp) return std::move(tmp).error();         \
  decl = std::move(tmp).value()
