#pragma once
// The channel on which a starting vimod tells the client that started it how its start-up
// ended: the write end of a pipe, handed over as a descriptor named by an environment
// variable. The daemon writes one status byte once and closes the channel; a failure is
// followed by its reason, one line. A client that waits on it learns at once that the daemon
// listens or why it could not, instead of polling the socket.
namespace vimo::runtime::readiness {

// Names the descriptor number; the daemon removes it from its environment at start.
inline constexpr const char* kEnvVar = "VIMOD_READY_FD";
// The descriptor the client places the channel on in the daemon.
inline constexpr int kDaemonFd = 3;

// The daemon listens at its socket path.
inline constexpr char kListening = 'R';
// Another daemon holds the profile: it is starting or running, and is the one to ask.
inline constexpr char kProfileHeld = 'H';
// Start-up failed; the reason follows.
inline constexpr char kFailed = 'E';
// Written by the client's own child when the program could not be run; the error number
// follows in decimal.
inline constexpr char kNotRun = 'X';

// Longest reason sent; one pipe write of at most this much is never split.
inline constexpr int kMaxReason = 4000;

}  // namespace vimo::runtime::readiness
