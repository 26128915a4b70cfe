/*
 * Turns a profile name and the environment into the locations one runtime profile uses: its root,
 * database, logs and socket. profile_from_env picks between an explicit name and VIMO_PROFILE,
 * ProfilePaths::resolve sanitizes a name and builds the paths from it, and create_dirs then makes
 * the directories. The environment is read again on each call, so a variable changed in between
 * changes the result. Resolving throws Error when it fails, while the directory helpers report
 * failure through their return value, either an errno or a text that is empty on success.
 */
#include "vimo/runtime/profile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vimo/error.hpp"
#include "vimo/settings/paths.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::profile {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultProfile = "cli";

// ASCII only, so the cast to char in sanitize_profile loses nothing.
bool is_kept(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Dots go from both ends so that a name such as ".." cannot become a path component and lead out
// of the profiles directory.
bool is_stripped(char c) { return c == '-' || c == '.'; }

// A variable set to the empty string gives an empty string, not nullopt, so it still counts as
// given.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

fs::path resolve_runtime_root() {
  // This root is used as it stands, while the storage roots below get "runtime" appended.
  if (auto v = env("VIMO_RUNTIME_ROOT")) return fs::path(*v);
  std::optional<fs::path> storage;
  if (auto v = env("VIMO_STORAGE_ROOT")) {
    storage = fs::path(*v);
  } else if (auto def = settings::paths::SettingsPaths::macos_default()) {
    storage = def->root;
  }
  if (!storage) throw Error("could not resolve Vimo storage root");
  return *storage / "runtime";
}

fs::path temp_dir() {
  // Linux has no per-user temporary directory of its own.
  if (auto v = env("TMPDIR")) return fs::path(*v);
  return fs::path("/tmp");
}

// A name that cannot be sanitized becomes nullopt, which compares unequal to every profile.
std::optional<std::string> sanitized(std::string_view name) {
  try {
    return sanitize_profile(name);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Whether VIMO_RUNTIME_SOCKET is the socket of this profile. A daemon names the profile it
// hands its socket for, so a session's program that names another profile (VIMO_PROFILE or
// --profile) reaches that profile's own daemon. A variable set by hand, without that name,
// serves the profile the environment names, or every profile when the caller asks.
bool socket_variable_serves(const std::string& profile, SocketVariable socket_variable) {
  // When an owner is named it decides alone, even under SocketVariable::Always. Both sides are
  // compared sanitized, so an owner "my app" serves the profile "my-app".
  if (const auto owner = env(kSocketProfileVariable)) return sanitized(*owner) == std::optional<std::string>(profile);
  return socket_variable == SocketVariable::Always ||
         sanitized(profile_from_env(std::nullopt)) == std::optional<std::string>(profile);
}

}  // namespace

bool runtime_profile_selected(EmptyVariable empty) {
  for (const char* name : {"VIMO_PROFILE", "VIMO_RUNTIME_SOCKET", "VIMO_RUNTIME_ID"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && (*value != '\0' || empty == EmptyVariable::Set)) return true;
  }
  return false;
}

// The result is trimmed but not sanitized. A blank explicit name gives the default profile and
// does not fall back to VIMO_PROFILE.
std::string profile_from_env(std::optional<std::string_view> explicit_name) {
  std::string name;
  if (explicit_name) {
    name = std::string(*explicit_name);
  } else {
    auto v = env("VIMO_PROFILE");
    if (!v || !text::is_valid_utf8(*v)) return std::string(kDefaultProfile);
    name = *v;
  }
  const std::string_view trimmed = text::trim(name);
  return trimmed.empty() ? std::string(kDefaultProfile) : std::string(trimmed);
}

// Works by character, not by byte: " my app! " is trimmed, becomes "my-app-" and ends as "my-app",
// and a multi-byte letter turns into a single dash. Sanitizing a result again leaves it unchanged.
std::string sanitize_profile(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return std::string(kDefaultProfile);
  std::string out;
  size_t pos = 0;
  while (pos < trimmed.size()) {
    const char32_t c = text::next_char(trimmed, pos);
    out += is_kept(c) ? static_cast<char>(c) : '-';
  }
  size_t begin = 0;
  size_t end = out.size();
  while (begin < end && is_stripped(out[begin])) ++begin;
  while (end > begin && is_stripped(out[end - 1])) --end;
  // Only a blank name means the default. One like "../" is reduced to nothing here and is refused,
  // so it cannot end up sharing the default profile's store.
  if (begin == end) throw Error("profile name has no usable characters");
  return out.substr(begin, end - begin);
}

ProfilePaths ProfilePaths::resolve(std::string_view name, SocketVariable socket_variable) {
  ProfilePaths p;
  p.profile = sanitize_profile(name);
  p.runtime_root = resolve_runtime_root();
  p.root = p.runtime_root;
  const auto socket_dir_env = env("VIMO_RUNTIME_SOCKET_DIR");
  // The effective uid in the name keeps users apart when the temporary directory is shared, as in
  // /tmp/vimo-runtime-501.
  p.socket_dir = socket_dir_env ? fs::path(*socket_dir_env) : temp_dir() / ("vimo-runtime-" + std::to_string(geteuid()));
  p.profile_root = p.runtime_root / "profiles" / p.profile;
  p.logs = p.profile_root / "logs";
  p.db = p.profile_root / "runtime.sqlite";
  const auto socket_env =
      socket_variable_serves(p.profile, socket_variable) ? env("VIMO_RUNTIME_SOCKET") : std::nullopt;
  p.socket = socket_env ? fs::path(*socket_env) : p.socket_dir / (p.profile + ".sock");
  // True only when neither variable had a say. A VIMO_RUNTIME_SOCKET that serves another profile
  // does not count.
  p.default_socket_location = !socket_dir_env && !socket_env;
  return p;
}

// Returns 0 or the errno of the first failure. The profile root must come before logs:
// create_private_dirs gives missing ancestors the ordinary mode, so starting with logs would leave
// the profile root open to others.
int ProfilePaths::create_dirs() const {
  // Private: the store under the profile directory holds every transcript, and the socket
  // directory may sit in a shared /tmp.
  for (const fs::path* dir : {&profile_root, &logs, &socket_dir}) {
    if (const int err = create_private_dirs(*dir); err != 0) return err;
  }
  return 0;
}

std::string check_private_socket_dir(const fs::path& dir) {
  struct stat st;
  // lstat does not follow links, so a symbolic link is refused as not being a directory. A missing
  // directory passes, since there is nothing to object to yet.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error::os_text(errno);
  }
  const std::string shown = text::lossy_utf8(dir.native());
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "socket directory " + shown + " is not private to this user";
  return {};
}

int create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return 0;
  struct stat st;
  // A directory that exists is accepted with whatever mode and owner it has; anything else at the
  // path gives EEXIST.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
  // Missing ancestors get the ordinary mode; only the directory itself is made private.
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return ec.value();
  }
  // Another process may create the directory after the stat above, so EEXIST counts as success.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

std::string make_dir_private(const fs::path& dir, std::string_view what) {
  struct stat st;
  const std::string shown = text::lossy_utf8(dir.native());
  if (::stat(dir.c_str(), &st) != 0) return Error::os_text(errno);
  // Checked before the chmod because root could change the mode of another user's directory
  // without an error.
  if (st.st_uid != ::geteuid())
    return std::string(what) + " directory " + shown + " is owned by uid " + std::to_string(st.st_uid) +
           ", not by this user";
  // Drops the group and other bits and keeps the owner's, so 0755 becomes 0700. A directory that
  // is already private is not touched.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
    return std::string(what) + " directory " + shown + ": " + Error::os_text(errno);
  return {};
}

// A path with a NUL inside would be cut short once passed to the system as a C string.
bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

}  // namespace vimo::runtime::profile
