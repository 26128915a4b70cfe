#pragma once
// The launch of a profile's daemon and its word on the readiness channel.
#include <chrono>
#include <string>

#include "vimo/io.hpp"
#include "vimo/runtime/client.hpp"

namespace vimo::runtime::client::detail {

class LaunchedDaemon {
 public:
  enum class Word {
    None,         // nothing yet
    Listening,    // the daemon listens at the socket path
    ProfileHeld,  // another daemon holds the profile: that one answers soon
    Failed,       // start-up failed; reason() says why
    Exited,       // the daemon ended without a word (or a daemon that does not speak)
  };

  explicit LaunchedDaemon(io::UniqueFd channel) : channel_(std::move(channel)) {}

  // Waits up to `limit` for the daemon's word; None when it has not come, and always None
  // once a word has been taken.
  Word wait(std::chrono::milliseconds limit);
  bool open() const { return channel_.get() >= 0; }
  // The daemon's own reason for a failed start-up, one line.
  const std::string& reason() const { return reason_; }

 private:
  io::UniqueFd channel_;
  std::string received_;
  std::string reason_;
};

// Creates the profile's directories and starts `vimod --profile <name>` detached, in a session
// of its own and not as the caller's child (so that no long-lived caller keeps a zombie of it),
// with the write end of the readiness channel.
LaunchedDaemon launch_daemon(const RuntimeClient& client);

}  // namespace vimo::runtime::client::detail
