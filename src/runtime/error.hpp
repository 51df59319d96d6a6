// The program's one error type: an outermost text and the chain of causes below it.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace runtime {

class Error {
public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The outermost text. This is what travels to the relay, the page and the log.
  const std::string& message() const noexcept { return message_; }

  // Causes below the outermost text, nearest first.
  const std::vector<std::string>& causes() const noexcept { return causes_; }

  // Wraps this error: `outer` becomes the message, the old message the first cause.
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
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return runtime::fail("text");`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace runtime
