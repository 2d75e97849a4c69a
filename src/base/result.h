#pragma once

// The result of an operation that can fail: a value, or an Error whose message is
// shown to the user unchanged and whose kind is what a caller branches on (never
// the message's text). Used across every module boundary. The method names
// follow std::expected so that a later move to C++23 is a type alias.

#include <optional>
#include <string>
#include <utility>
#include <variant>

// What went wrong, for the callers that act differently on it. Most errors are
// Failed; a producer names another kind only where some caller tells it apart.
enum class ErrorKind {
  Failed,    // anything else
  Absent,    // there was nothing to act on (no proxy manager held to clear)
  Rejected,  // the other side answered, with a failure status
  Setup,     // a local step before anything was sent (a socket, a bind, no resolver)
  PortBusy,  // a program could not listen: another socket took its local port
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Failed;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}
  template <class U>
  requires(std::is_constructible_v<T, U> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
      Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  // On a temporary the value is moved out, so `for (x : *make())` never dangles.
  T value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T operator*() && { return std::move(*this).value(); }

  const Error& error() const { return std::get<1>(state_); }
  Error& error() { return std::get<1>(state_); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  const Error& error() const { return *error_; }
  Error& error() { return *error_; }

 private:
  std::optional<Error> error_;
};

// Prefixes an error's message with context ("reading servers.json: ..."); the
// kind stays.
template <class T>
Result<T> with_context(Result<T> result, std::string_view context) {
  if (!result) result.error().message = std::string(context) + ": " + result.error().message;
  return result;
}
