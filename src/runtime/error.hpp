// The program's one error type: an outermost text, the chain of causes below it, and a kind that
// callers branch on (the texts travel unchanged; nobody needs to read a meaning out of them).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace runtime {

// What a failure means to the caller. Most failures are `general`: only their text matters.
enum class ErrorKind : std::uint8_t {
  general,
  auth_required,        // sign in again (the text begins "auth_required:")
  auth_refresh_failed,  // the session renewal failed for now (the text begins "auth_refresh_failed:")
  cancelled,
  timed_out,
  not_found,
};

class Error {
public:
  using Kind = ErrorKind;

  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(Kind kind, std::string message) : message_(std::move(message)), kind_(kind) {}

  Kind kind() const noexcept { return kind_; }
  bool is(Kind kind) const noexcept { return kind_ == kind; }

  // The outermost text. This is what travels to the relay, the page and the log.
  const std::string& message() const noexcept { return message_; }

  // Causes below the outermost text, nearest first.
  const std::vector<std::string>& causes() const noexcept { return causes_; }

  // Wraps this error: `outer` becomes the message, the old message the first cause; the kind stays.
  Error context(std::string outer) const& {
    Error e = *this;
    return std::move(e).context(std::move(outer));
  }
  Error context(std::string outer) && {
    causes_.insert(causes_.begin(), std::move(message_));
    message_ = std::move(outer);
    return std::move(*this);
  }

  // "outer: cause: cause", for diagnostics that want the whole chain.
  std::string full() const {
    std::string out = message_;
    for (const auto& c : causes_) {
      out += ": ";
      out += c;
    }
    return out;
  }

  friend bool operator==(const Error&, const Error&) = default;

private:
  std::string message_;
  std::vector<std::string> causes_;
  Kind kind_ = Kind::general;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return runtime::fail("text");`.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}

}  // namespace runtime
