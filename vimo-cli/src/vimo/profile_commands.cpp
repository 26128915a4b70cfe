#include "vimo/profile_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "vimo/error.hpp"
#include "vimo/printing.hpp"
#include "vimo/runtime/profile.hpp"
#include "vimo/runtime/stale_socket.hpp"
#include "vimo/text.hpp"

namespace vimo::cli::vimo {

namespace {

namespace fs = std::filesystem;
using runtime::profile::ProfilePaths;

// Whatever cannot be read is left out: the list never fails once the paths are known.
std::vector<std::string> profile_directories(const fs::path& runtime_root) {
  std::vector<std::string> names;
  const fs::path dir = runtime_root / "profiles";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().native();
    std::error_code dir_ec;
    // Follows symbolic links: a link to a directory is a profile too.
    if (!fs::is_directory(dir / name, dir_ec) || !text::is_valid_utf8(name)) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool entry_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void create_dirs(const ProfilePaths& paths) {
  if (const int err = paths.create_dirs(); err != 0) throw Error::os(err);
}

void list_profiles(const std::string& current_profile) {
  const ProfilePaths paths = ProfilePaths::resolve(current_profile);
  print_pretty({{"active", current_profile}, {"profiles", profile_directories(paths.runtime_root)}});
}

void create_profile(const std::string& name) {
  const ProfilePaths paths = ProfilePaths::resolve(name);
  create_dirs(paths);
  print_pretty({{"created", paths.profile}, {"root", text::lossy_utf8(paths.profile_root.native())}});
}

// A socket that refuses connections is what a daemon that was killed leaves behind: it goes.
// Anything else at the path stays, and blocks the deletion.
void remove_leftover_socket(const fs::path& socket) {
  struct stat st;
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  try {
    if (runtime::profile::probe_socket(socket) != runtime::profile::SocketAnswer::Refused) return;
  } catch (const Error&) {
    return;  // cannot tell: treated as served
  }
  ::unlink(socket.c_str());
}

void delete_profile(const std::string& name) {
  // A blank name resolves to the default profile: an empty shell variable must not delete it.
  if (text::trim(name).empty()) throw Error("profile delete requires a profile name; refusing to delete a blank one");
  const ProfilePaths paths = ProfilePaths::resolve(name);
  // Its own socket, and the one VIMO_RUNTIME_SOCKET names unless a daemon handed that to its
  // sessions for another profile: a daemon of this profile may listen at either.
  const fs::path shared = ProfilePaths::resolve(name, runtime::profile::SocketVariable::Always).socket;
  for (const fs::path& socket : {paths.socket, shared}) {
    remove_leftover_socket(socket);
    if (entry_exists(socket))
      throw Error("profile " + paths.profile + " has a runtime socket; stop the daemon before deleting it");
  }
  if (entry_exists(paths.profile_root)) {
    std::error_code ec;
    fs::remove_all(paths.profile_root, ec);
    if (ec) throw Error::os(ec.value());
  }
  print_pretty({{"deleted", paths.profile}});
}

void use_profile(const std::string& name) {
  const ProfilePaths paths = ProfilePaths::resolve(name);
  create_dirs(paths);
  // The sanitised name holds only [A-Za-z0-9._-]: the line needs no shell quoting.
  print_pretty({{"next", "export VIMO_PROFILE=" + paths.profile}, {"profile", paths.profile}});
}

}  // namespace

void run_profile_command(const ProfileCommand& command, const std::string& current_profile) {
  switch (command.action) {
    case ProfileCommand::Action::List:
      return list_profiles(current_profile);
    case ProfileCommand::Action::Create:
      return create_profile(command.name);
    case ProfileCommand::Action::Delete:
      return delete_profile(command.name);
    case ProfileCommand::Action::Use:
      return use_profile(command.name);
  }
}

}  // namespace vimo::cli::vimo
