/*
 * Makes relative paths absolute against the working directory by editing text, without asking
 * whether the result exists. One entry point converts any relative path, the other only text that
 * begins as a dot path, leaving other words alone. Both share the join that resolves leading dot
 * segments.
 */
#include "vimo/cli/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "vimo/error.hpp"
#include "vimo/text.hpp"

namespace vimo::cli::paths {

namespace {

std::optional<std::string> working_directory(int& err) {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return text::lossy_utf8(buf.data());
    // Saved at once, before another call can change errno. ERANGE means the buffer was too small,
    // so it is doubled and the call repeated; other errors end the search.
    err = errno;
    if (err != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::string parent_of(const std::string& dir) {
  const size_t slash = dir.find_last_of('/');
  // The root is its own parent, and "/a" also gives "/" rather than an empty string.
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

std::string join_to_working_directory(std::string_view relative) {
  int err = 0;
  std::optional<std::string> base = working_directory(err);
  if (!base) {
    throw Error::os(err).context("cannot make " + text::quoted(relative) +
                                 " absolute: the working directory cannot be read");
  }
  std::string_view rest = relative;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view head = rest.substr(0, slash);
    if (head == "..") {
      *base = parent_of(*base);
    } else if (!head.empty() && head != ".") {
      // Only leading dot segments are resolved: from "/a/b", "../x/../y" becomes "/a/x/../y". A
      // later ".." stays, because x may be a symbolic link whose parent lies elsewhere.
      break;
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (rest.empty()) return *base;
  return *base == "/" ? "/" + std::string(rest) : *base + "/" + std::string(rest);
}

bool is_dot_form(std::string_view text) {
  return text == "." || text == ".." || text.starts_with("./") || text.starts_with("../");
}

}  // namespace

std::optional<std::string> working_directory() {
  int err = 0;
  return working_directory(err);
}

std::string absolute_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::string(path);
  return join_to_working_directory(path);
}

std::string absolute_dot_path(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  // Text that is not a dot path comes back as given, with its outer white space.
  if (!is_dot_form(trimmed)) return std::string(text);
  return join_to_working_directory(trimmed);
}

}  // namespace vimo::cli::paths
