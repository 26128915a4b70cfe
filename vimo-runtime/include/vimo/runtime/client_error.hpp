#pragma once
// The failure of a request to a peer that speaks the framed protocol (the profile's daemon,
// the desktop application's control socket). Its message is the display text, so callers can
// print it or wrap it as an application error:
//   NotRunning  the client's own "... is not running: <text>"
//   Io          "i/o error: <text>"
//   Decode      "decode error: <text>"
//   Server      "server error [<code>]: <message>"
#include <string>
#include <utility>

#include "vimo/error.hpp"
#include "vimo/io.hpp"

namespace vimo::runtime::client {

// `Client` is the derived error type, which the factories return.
template <typename Client>
class ClientError : public vimo::Error {
 public:
  enum class Kind { NotRunning, Io, Decode, Server };

  static Client io(const io::IoError& error) {
    Client e(Kind::Io, "i/o error: " + error.message(), error.message());
    e.io_kind_ = error.kind();
    e.os_errno_ = error.code();
    return e;
  }
  static Client decode(std::string text) { return Client(Kind::Decode, "decode error: " + text, text); }
  static Client server(std::string code, std::string message) {
    Client e(Kind::Server, "server error [" + code + "]: " + message, message);
    e.code_ = std::move(code);
    return e;
  }

  Kind kind() const { return kind_; }
  // The variant's own content: the text (NotRunning, Io, Decode) or the server's message.
  const std::string& detail() const { return detail_; }
  // Io only: what kind of I/O error, and its errno for OS errors.
  io::IoKind io_kind() const { return io_kind_; }
  int os_errno() const { return os_errno_; }
  // Server only.
  const std::string& code() const { return code_; }

 protected:
  ClientError(Kind kind, std::string display, std::string detail)
      : vimo::Error(std::move(display)), kind_(kind), detail_(std::move(detail)) {}

 private:
  Kind kind_;
  std::string detail_;
  io::IoKind io_kind_ = io::IoKind::Os;
  int os_errno_ = 0;
  std::string code_;
};

}  // namespace vimo::runtime::client
