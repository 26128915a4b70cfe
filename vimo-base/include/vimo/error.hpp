#pragma once
// The application error: an outermost message over a chain of causes.
#include <exception>
#include <string>
#include <vector>

namespace vimo {

class Error : public std::exception {
 public:
  explicit Error(std::string message);

  // An OS error as "<strerror> (os error N)".
  static Error os(int errnum);
  static std::string os_text(int errnum);

  // Wraps this error under a new outermost message.
  Error context(std::string message) const;

  const std::string& message() const { return chain_.front(); }
  // Messages from the outermost to the innermost cause.
  const std::vector<std::string>& chain() const { return chain_; }
  const char* what() const noexcept override { return chain_.front().c_str(); }

  // The whole chain joined by ": ".
  std::string joined() const;
  // The message, then (when there are causes) an empty line, "Caused by:" and the causes:
  // one cause indented by four blanks, several numbered from 0 right-aligned in five columns.
  std::string report() const;

 private:
  Error() = default;
  std::vector<std::string> chain_;
};

// Runs f; any vimo::Error it throws gets `message` as its new outermost context.
template <typename F>
auto with_context(const std::string& message, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Error& e) {
    throw e.context(message);
  }
}

}  // namespace vimo
