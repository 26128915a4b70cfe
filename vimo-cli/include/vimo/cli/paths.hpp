#pragma once
// Paths a client sends to the daemon. The daemon runs in whatever directory it was started
// from, so a relative path must be made absolute here, against the client's own working
// directory, before it is sent.
#include <optional>
#include <string>
#include <string_view>

namespace vimo::cli::paths {

// The working directory as text (invalid UTF-8 replaced by U+FFFD); none when it cannot be
// read (it was deleted).
std::optional<std::string> working_directory();

// A path the daemon uses as it is (a session's working directory, a project root). A relative
// one is joined to the working directory, lexically: leading "." and ".." components are
// taken against it (it holds no links), the rest is kept as typed. An empty or absolute path
// is returned unchanged. Throws vimo::Error when the working directory is needed and cannot
// be read.
std::string absolute_path(std::string_view path);

// A path text the daemon expands itself ("~" and other relative names mean the home
// directory there). Only the forms it would take against its own working directory, "." and
// ".." alone or followed by "/", are made absolute, after trimming white space as the daemon
// does; every other text is returned unchanged.
std::string absolute_dot_path(std::string_view text);

}  // namespace vimo::cli::paths
