/*
 * Keeps an error as a chain of messages, outermost first: context copies the chain behind a new
 * message, and joined and report render it on one line or as a list of causes.
 */
#include "vimo/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace vimo {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

std::string Error::os_text(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

Error Error::os(int errnum) { return Error(os_text(errnum)); }

Error Error::context(std::string message) const {
  Error wrapped;
  wrapped.chain_.reserve(chain_.size() + 1);
  wrapped.chain_.push_back(std::move(message));
  wrapped.chain_.insert(wrapped.chain_.end(), chain_.begin(), chain_.end());
  return wrapped;
}

std::string Error::joined() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

// Needs at least one message in the chain, as front() is read unchecked.
std::string Error::report() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    " + chain_[1];
    return out;
  }
  // Two or more causes are numbered from 0, so chain_[1] prints as "    0: ...".
  for (size_t i = 1; i < chain_.size(); ++i) out += fmt::format("\n{:>5}: {}", i - 1, chain_[i]);
  return out;
}

}  // namespace vimo
