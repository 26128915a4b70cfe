#pragma once
// Profile names and the places of a profile: runtime root, store, logs and socket.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vimo::runtime::profile {

// The name a program runs under: the explicit name, else VIMO_PROFILE, trimmed; "cli" when
// neither gives a name. Not sanitised.
std::string profile_from_env(std::optional<std::string_view> explicit_name);

// What a variable that is set but empty counts as in the runtime-profile test.
enum class EmptyVariable { Unset, Set };

// The runtime-profile test of the tools run inside a session: true when VIMO_PROFILE,
// VIMO_RUNTIME_SOCKET or VIMO_RUNTIME_ID holds at least one byte (raw bytes, not trimmed: a
// value of blanks or one that is not text selects too) or, with EmptyVariable::Set, is present
// at all.
bool runtime_profile_selected(EmptyVariable empty = EmptyVariable::Unset);

// Keeps ASCII letters, digits, "-", "." and "_", replaces every other character by one "-",
// strips leading and trailing "-" and "."; a blank name is "cli". Throws vimo::Error
// "profile name has no usable characters".
std::string sanitize_profile(std::string_view name);

// The variable in which a daemon tells its sessions whose socket VIMO_RUNTIME_SOCKET is.
inline constexpr const char* kSocketProfileVariable = "VIMO_RUNTIME_SOCKET_PROFILE";

// Whom VIMO_RUNTIME_SOCKET serves. A session's programs inherit their daemon's socket with its
// profile's name in VIMO_RUNTIME_SOCKET_PROFILE: then the socket serves that profile alone,
// whatever VIMO_PROFILE or `--profile` says. A socket variable set by hand, without that name:
enum class SocketVariable {
  OfItsProfile,  // used only for the profile the environment names (VIMO_PROFILE, else "cli")
  Always,        // used for every profile
};

struct ProfilePaths {
  std::string profile;
  std::filesystem::path root;
  std::filesystem::path runtime_root;
  std::filesystem::path profile_root;
  std::filesystem::path logs;
  std::filesystem::path db;
  std::filesystem::path socket_dir;
  std::filesystem::path socket;
  // True when socket_dir was derived from the temporary directory (no VIMO_RUNTIME_SOCKET_DIR)
  // and the socket lies in it (no VIMO_RUNTIME_SOCKET). Such a directory may sit in a shared
  // /tmp, so it is used only when it is private to this user.
  bool default_socket_location = false;

  // Sanitises the name, then derives every path from the environment and the storage root.
  // Throws vimo::Error. Creates nothing.
  static ProfilePaths resolve(std::string_view name, SocketVariable socket_variable = SocketVariable::OfItsProfile);

  // Creates the profile directory, its logs directory and the socket directory, in this
  // order, with missing parents (see create_private_dirs). An existing directory is kept.
  // Returns 0 or the errno of the first failure; the later directories are not attempted.
  int create_dirs() const;
};

// Checks that a default socket directory is a real directory owned by the effective user
// with no group or other write bits. Returns an empty text when it is (or does not exist
// yet), else the reason it cannot be used.
std::string check_private_socket_dir(const std::filesystem::path& dir);

// mkdir -p: missing ancestors get the ordinary mode, the directory itself 0700; an existing
// directory is kept as it is.
// Returns 0 or the errno of the first failure.
int create_private_dirs(const std::filesystem::path& dir);

// Keeps an existing directory private: one the effective user owns loses its group and other
// bits (mode 0700); one that another user owns is refused. Returns an empty text, or why the
// directory cannot be used ("<what> directory <path> is owned by uid N, not by this user").
std::string make_dir_private(const std::filesystem::path& dir, std::string_view what);

// True when the path holds a NUL byte: the system calls would see it cut there.
bool has_nul(const std::filesystem::path& path);

}  // namespace vimo::runtime::profile
