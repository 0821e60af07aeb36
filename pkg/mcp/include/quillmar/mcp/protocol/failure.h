// Errors as values: a `Failure` carries one message and, when it was made by
// wrapping another failure, a link to that failure. `Result<T>` holds either a
// value or a failure; operations report problems through it instead of
// throwing across module boundaries.
#ifndef QUILLMAR_MCP_PROTOCOL_FAILURE_H_
#define QUILLMAR_MCP_PROTOCOL_FAILURE_H_

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace mcp {

class Failure {
 public:
  explicit Failure(std::string message, std::shared_ptr<const Failure> wrapped = nullptr)
      : message_(std::move(message)), wrapped_(std::move(wrapped)) {}

  const std::string& message() const { return message_; }

  // The failure this one was wrapped around, or null.
  const Failure* wrapped() const { return wrapped_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Failure> wrapped_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  // Anything a T can be made from, so `return Value::Map{...};` works in a
  // function returning Result<Value>.
  template <class U = T>
  requires(std::constructible_from<T, U&&> && !std::same_as<std::remove_cvref_t<U>, Failure> &&
           !std::same_as<std::remove_cvref_t<U>, Result>) Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}                  // NOLINT
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Failure& failure() const { return std::get<1>(state_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)) {}  // NOLINT: implicit

  bool ok() const { return !failure_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Failure& failure() const { return *failure_; }

 private:
  std::optional<Failure> failure_;
};

}  // namespace mcp

#endif  // QUILLMAR_MCP_PROTOCOL_FAILURE_H_
