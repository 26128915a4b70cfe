// paths-probe [NAME]: the profile paths as one line of compact JSON.
#include <cstdio>
#include <optional>
#include <string_view>

#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/profile.hpp"

int main(int argc, char** argv) {
  using namespace vimo::runtime::profile;
  try {
    // Without an argument the name is nullopt, which leaves the choice to profile_from_env; an
    // empty argument still counts as given.
    const std::optional<std::string_view> explicit_name =
        argc > 1 ? std::optional<std::string_view>(argv[1]) : std::nullopt;
    const ProfilePaths p = ProfilePaths::resolve(profile_from_env(explicit_name));
    const vimo::json::Value out = {
        {"profile", p.profile},
        {"root", p.root.native()},
        {"runtime_root", p.runtime_root.native()},
        {"profile_root", p.profile_root.native()},
        {"logs", p.logs.native()},
        {"db", p.db.native()},
        {"socket_dir", p.socket_dir.native()},
        {"socket", p.socket.native()},
    };
    // Resolving and serialising both finish before this prints, so a vimo::Error from either
    // leaves standard output empty and gives the message on standard error with exit status 1.
    std::printf("%s\n", vimo::json::compact(out).c_str());
    return 0;
  } catch (const vimo::Error& e) {
    std::fprintf(stderr, "Error: %s\n", e.message().c_str());
    return 1;
  }
}
