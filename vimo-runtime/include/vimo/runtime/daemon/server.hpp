#pragma once
// The daemon body: start-up, the accept loop and the shutdown sequence.
#include <asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <string_view>

#include "vimo/error.hpp"

namespace vimo::runtime::daemon {

// Start-up found the profile locked by another daemon, one that is starting or running.
class ProfileHeld : public vimo::Error {
 public:
  using vimo::Error::Error;
};

// Runs the daemon of one profile (the name as given, not yet sanitised) on `io`, a
// single-threaded event loop, until "daemon.shutdown" or SIGINT. `listening` runs once the
// socket listens, before any request is served. Throws vimo::Error when the start-up or an
// accept fails; ProfileHeld when another daemon holds the profile.
void run_daemon(asio::io_context& io, std::string_view profile_name, const std::function<void()>& listening = {});

// Unlinks a socket left at the path by a daemon that ended without cleaning up: one that
// refuses a connection. Nothing at the path, or anything but a socket, is left alone; a socket
// that takes a connection is left in place and fails with an error naming the path. Throws
// the OS error of a failed unlink.
void remove_stale_socket(const std::filesystem::path& path);

// The whole program: logging, command line, daemon body; returns the exit status.
int vimod_main(int argc, char** argv);

}  // namespace vimo::runtime::daemon
