#pragma once
// The kinds of thing a program may find where it expects a JSON or text file: each reader is
// tested against every kind, and each case must end (a FIFO open that waited would hang).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vimo/error.hpp"

namespace vimo::testing {

enum class FileKind { Regular, Directory, Fifo, LinkToDevZero, OverTheBound };

struct FileKindCase {
  FileKind kind;
  const char* name;
};

inline constexpr FileKindCase kUnreadableKinds[] = {
    {FileKind::Directory, "directory"},
    {FileKind::Fifo, "FIFO"},
    {FileKind::LinkToDevZero, "link to /dev/zero"},
    {FileKind::OverTheBound, "65 MiB"},
};

// What a reader or writer of regular files only refuses, without waiting, and the error each
// gives.
struct RefusedKind {
  FileKind kind;
  const char* name;
  std::string error;
};
inline std::vector<RefusedKind> non_regular_kinds() {
  return {{FileKind::Fifo, "FIFO", "not a regular file"},
          {FileKind::LinkToDevZero, "link to /dev/zero", "not a regular file"},
          {FileKind::Directory, "directory", Error::os_text(EISDIR)}};
}

// How long a reader may take to refuse any of these kinds: far above the few milliseconds
// the refusal takes, far below the seconds of reading the file over the bound under load.
inline constexpr std::chrono::seconds kRefusalBound{1};

// How long `f` took.
template <typename F>
std::chrono::steady_clock::duration time_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - start;
}

// Makes `path` a thing of `kind`; a regular file gets `content`, and the file over the bound
// is `content` followed by a hole to 65 MiB (sparse: it costs no disk), so only its size
// makes it unreadable.
inline void make_file_kind(const std::filesystem::path& path, FileKind kind, const std::string& content = "") {
  std::filesystem::remove_all(path);
  switch (kind) {
    case FileKind::Regular:
      std::ofstream(path, std::ios::binary) << content;
      break;
    case FileKind::Directory:
      std::filesystem::create_directory(path);
      break;
    case FileKind::Fifo:
      ::mkfifo(path.c_str(), 0600);
      break;
    case FileKind::LinkToDevZero:
      std::filesystem::create_symlink("/dev/zero", path);
      break;
    case FileKind::OverTheBound:
      std::ofstream(path, std::ios::binary) << content;
      if (::truncate(path.c_str(), off_t{65} << 20) != 0) throw std::runtime_error("truncate failed");
      break;
  }
  // chmod follows a link: it would change the device, not the link.
  if (kind != FileKind::LinkToDevZero) ::chmod(path.c_str(), kind == FileKind::Directory ? 0700 : 0600);
}

}  // namespace vimo::testing
