#pragma once
// The daemon body: start-up, the accept loop and the shutdown sequence.
#include <asio/io_context.hpp>
#include <filesystem>
#include <string_view>

namespace vimo::runtime::daemon {

// Runs the daemon of one profile (the name as given, not yet sanitised) on `io`, a
// single-threaded event loop, until "daemon.shutdown" or SIGINT. Throws vimo::Error when the
// start-up or an accept fails.
void run_daemon(asio::io_context& io, std::string_view profile_name);

// Unlinks a socket left at the path by a daemon that ended without cleaning up. Anything else
// at the path, or nothing, is left alone. Throws the OS error of a failed unlink.
void remove_stale_socket(const std::filesystem::path& path);

// The whole program: logging, command line, daemon body; returns the exit status.
int vimod_main(int argc, char** argv);

}  // namespace vimo::runtime::daemon
