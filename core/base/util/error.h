// Error values with a chain of context messages and typed causes.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace corvandel {

// The standard kinds of an I/O failure; the names are what logs and
// worker-failure lines print.
enum class IoKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  Interrupted,
  TimedOut,
  InvalidInput,
  InvalidData,
  BrokenPipe,
  UnexpectedEof,
  Unsupported,
  Other,
};

std::string_view io_kind_name(IoKind kind);

// An I/O cause: an operating-system error (with its errno) or an error of
// a given kind raised by our own code.
struct IoError {
  IoKind kind = IoKind::Other;
  std::optional<int> os_code;
};

class Error {
 public:
  // A plain message with no typed cause.
  static Error msg(std::string message);
  // An operating-system error; the message is the system's text for errnum.
  static Error os(int errnum);
  // The current errno as an operating-system error.
  static Error last_os();
  // An I/O error of a kind, with our own message.
  static Error io(IoKind kind, std::string message);
  // A typed cause with its message; find<T>() gives it back.
  template <class T>
  static Error with_cause(T cause, std::string message) {
    Error e;
    e.layers_.push_back(Layer{std::move(message), std::any(std::move(cause))});
    return e;
  }

  // Adds an outer context message and returns the error.
  Error context(std::string message) &&;
  Error context(std::string message) const&;
  // Attaches a typed cause to the outermost layer.
  template <class T>
  Error with(T cause) && {
    layers_.front().cause = std::any(std::move(cause));
    return std::move(*this);
  }

  // Outermost message (what a caller that adds no context shows).
  const std::string& message() const { return layers_.front().message; }
  // Innermost message (the root cause's own text).
  const std::string& root_message() const { return layers_.back().message; }
  // Every message, outermost first, joined with ": ".
  std::string full_message() const;
  // Messages, outermost first.
  std::vector<std::string> chain() const;

  // The first cause of type T anywhere in the chain, outermost first.
  template <class T>
  const T* find() const {
    for (const auto& layer : layers_) {
      if (const T* found = std::any_cast<T>(&layer.cause)) return found;
    }
    return nullptr;
  }
  // The I/O cause of this error, if any.
  const IoError* io_error() const { return find<IoError>(); }
  // Every typed cause, outermost first, for callers that must know which of
  // several kinds lies nearest the outermost message.
  std::vector<const std::any*> causes() const {
    std::vector<const std::any*> found;
    for (const auto& layer : layers_) {
      if (layer.cause.has_value()) found.push_back(&layer.cause);
    }
    return found;
  }

 private:
  struct Layer {
    std::string message;
    std::any cause;
  };
  Error() = default;
  std::vector<Layer> layers_;  // outermost first, never empty
};

// A value or an Error. [[nodiscard]] on the type itself, so that ignoring
// any function's failure fails to compile; discard on purpose with
// `(void)call();` and a comment saying why.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// A failed Result from an Error.
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }
inline tl::unexpected<Error> fail(std::string message) { return fail(Error::msg(std::move(message))); }

// Adds context to a failed result; successful results pass unchanged.
template <class T>
Result<T> with_context(Result<T> result, std::string message) {
  if (!result) return fail(std::move(result).error().context(std::move(message)));
  return result;
}

namespace detail {
template <class T>
T take_value(Result<T>&& result) {
  return std::move(*result);
}
inline void take_value(Result<void>&&) {}
}  // namespace detail

}  // namespace corvandel

// Evaluates a Result expression; on failure returns its error from the
// enclosing function, otherwise yields the value.
#define TRY(expr)                                                      \
  ({                                                                   \
    auto&& corvandel_try_result_ = (expr);                             \
    if (!corvandel_try_result_)                                        \
      return ::tl::unexpected(std::move(corvandel_try_result_).error()); \
    ::corvandel::detail::take_value(std::move(corvandel_try_result_)); \
  })

// As TRY, adding a context message (only built on failure).
#define TRY_CONTEXT(expr, message)                                      \
  ({                                                                    \
    auto&& corvandel_try_result_ = (expr);                              \
    if (!corvandel_try_result_)                                         \
      return ::tl::unexpected(                                          \
          std::move(corvandel_try_result_).error().context(message));   \
    ::corvandel::detail::take_value(std::move(corvandel_try_result_));  \
  })
