#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <deque>
#include <functional>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vimo/io.hpp"
#include "vimo/testing/file_kinds.hpp"
#include "vimo/testing/scoped_env.hpp"
#include "vimo/testing/scripted_syscalls.hpp"
#include "vimo/testing/small_disk.hpp"

namespace fs = std::filesystem;
namespace io = vimo::io;

namespace {

class IoTest : public ::testing::Test {
 protected:
  std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  vimo::testing::TempDir temp_{"vio"};
  const fs::path dir_ = temp_.path();
  vimo::testing::ScriptedSyscalls script_;
};

TEST_F(IoTest, WriteAllRetriesAndContinuesButFailsOnZero) {
  const struct {
    const char* name;
    std::deque<long> results;
    std::string error;  // empty: every byte written
  } cases[] = {
      {"one write", {}, ""},
      {"short writes continued", {1, 2, 1}, ""},
      {"EINTR retried", {-EINTR, -EINTR, 3}, ""},
      {"zero is an error", {2, 0}, "failed to write whole buffer"},
      {"other errors stop", {-ENOSPC}, vimo::Error::os_text(ENOSPC)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_.write_results = c.results;
    const io::UniqueFd fd(::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    std::string error;
    try {
      io::write_all(fd.get(), "abcdef");
    } catch (const io::IoError& e) {
      error = e.message();
    }
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(slurp(dir_ / "out"), "abcdef");
    }
  }
}

TEST_F(IoTest, ReadFileTakesRegularFilesOnlyAndBounded) {
  const fs::path regular = dir_ / "regular", fifo = dir_ / "fifo", zero = dir_ / "zero", big = dir_ / "big";
  std::ofstream(regular) << "text";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  std::ofstream(big) << std::string(2000, 'x');
  fs::create_symlink(regular, dir_ / "link");
  const struct {
    fs::path path;
    io::ReadOptions options;
    std::string result;  // the content, or "!" and the error text
  } cases[] = {
      {regular, {}, "text"},
      {dir_, {}, "!" + vimo::Error::os_text(EISDIR)},
      {fifo, {}, "!not a regular file"},
      {zero, {}, "!not a regular file"},
      {dir_ / "missing", {}, "!" + vimo::Error::os_text(ENOENT)},
      {big, {.limit = 1000}, "!file is larger than 1000 bytes"},
      {big, {.limit = 2000}, std::string(2000, 'x')},
      {dir_ / "link", {}, "text"},
      {dir_ / "link", {.no_follow = true}, "!" + vimo::Error::os_text(ELOOP)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    std::string result;
    try {
      result = io::read_file(c.path, c.options);
    } catch (const io::IoError& e) {
      result = "!" + e.message();
    }
    EXPECT_EQ(result, c.result);
  }
  // The bound holds for an endless source too.
  io::UniqueFd dev(::open("/dev/zero", O_RDONLY));
  EXPECT_THROW(io::read_all(dev.get(), 1 << 20), io::IoError);
  // The default bound is 64 MiB, with its own text.
  std::string text;
  try {
    io::read_all(dev.get());
  } catch (const io::IoError& e) {
    text = e.message();
  }
  EXPECT_EQ(text, "file is larger than 64 MiB");
}

// Bytes this process has read through read calls so far.
uint64_t bytes_read_so_far() {
  char buf[512] = {};
  const io::UniqueFd fd(::open("/proc/self/io", O_RDONLY | O_CLOEXEC));
  if (!fd || ::read(fd.get(), buf, sizeof buf - 1) <= 0) return 0;
  return std::stoull(std::string(buf).substr(std::string(buf).find("rchar: ") + 7));
}

// A regular file over the bound is refused by its size, before a byte of it is read, however
// large it is; one at the bound is read.
TEST_F(IoTest, ReadRefusesAFileOverTheBoundBeforeReadingIt) {
  const fs::path file = dir_ / "sparse";
  const struct {
    uint64_t size;
    io::ReadOptions options;
    std::string error;  // empty: read whole
  } cases[] = {
      {(uint64_t{64} << 20) + 1, {}, "file is larger than 64 MiB"},
      {uint64_t{1} << 40, {}, "file is larger than 64 MiB"},
      {1001, {.limit = 1000}, "file is larger than 1000 bytes"},
      {1000, {.limit = 1000}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    { std::ofstream{file, std::ios::trunc}; }
    ASSERT_EQ(::truncate(file.c_str(), off_t(c.size)), 0);
    const uint64_t before = bytes_read_so_far();
    std::string error;
    try {
      EXPECT_EQ(io::read_file(file, c.options).size(), c.size);
    } catch (const io::IoError& e) {
      error = e.message();
      // What was read is the look at /proc/self/io, not the file.
      EXPECT_LT(bytes_read_so_far() - before, 4096u);
    }
    EXPECT_EQ(error, c.error);
  }
}

// Each append starts on a line of its own, whatever the writer before left: a line without
// its line feed (a hand edit), or a part of a line that a full disk or a size limit cut short.
// The next line is then found by a reader that splits at line feeds.
TEST_F(IoTest, AppendStartsOnALineOfItsOwn) {
  const fs::path file = dir_ / "log";
  const struct {
    const char* name;
    std::string before, text, after;
  } kept[] = {
      {"empty file", "", "line\n", "line\n"},
      {"ends in a line feed", "a\n", "b\n", "a\nb\n"},
      {"ends inside a line", "a\npart", "b\n", "a\npart\nb\n"},
      {"a text that starts a line itself", "a\npart", "\n\n## b\n", "a\npart\n\n## b\n"},
      {"nothing to append", "a\npart", "", "a\npart"},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.before;
    io::append_to_file(file, c.text);
    EXPECT_EQ(slurp(file), c.after);
  }
  io::append_to_file(dir_ / "new", "first\n", {.create = true});
  EXPECT_EQ(slurp(dir_ / "new"), "first\n");

  // A write that fails part-way, then room again: the failure is the system's, the part stays
  // and the next line follows it on a line of its own.
  const std::string long_line = std::string(100'000, 't') + "\n";
  const auto fault_then_room = [&](const fs::path& log, const std::function<void()>& give_room) {
    std::string report;
    io::append_to_file(log, "before\n", {.create = true});
    try {
      io::append_to_file(log, long_line);
      report = "no failure";
    } catch (const io::IoError& e) {
      report = e.message();
    }
    give_room();
    io::append_to_file(log, "AFTER\n");
    return report + "\n" + io::read_file(log);
  };
  const struct {
    const char* name;
    std::function<std::optional<std::string>()> run;
    std::string error;
  } faults[] = {
      {"a full disk, then room",
       [&] {
         return vimo::testing::on_small_disk(dir_ / "disk", 8192, [&](vimo::testing::SmallDisk& disk) {
           return fault_then_room(dir_ / "disk" / "log", [&] { disk.resize(1 << 20); });
         });
       },
       vimo::Error::os_text(ENOSPC)},
      {"a file size limit, then none",
       [&] {
         return vimo::testing::in_child([&] {
           vimo::testing::limit_file_size(4096);
           return fault_then_room(dir_ / "limited", [] { vimo::testing::limit_file_size(RLIM_INFINITY); });
         });
       },
       vimo::Error::os_text(EFBIG)},
  };
  for (const auto& c : faults) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> report = c.run();
    if (!report) {
      std::cout << "skipped, no mount namespace here: " << c.name << "\n";
      continue;
    }
    const size_t lf = report->find('\n');
    EXPECT_EQ(report->substr(0, lf), c.error);
    // before, the part that went in, then AFTER on a line of its own.
    const std::string content = report->substr(lf + 1);
    ASSERT_TRUE(content.starts_with("before\ntt")) << content.substr(0, 20);
    ASSERT_TRUE(content.ends_with("t\nAFTER\n")) << content.substr(content.size() - 20);
    EXPECT_EQ(content.find_first_not_of('t', 7), content.size() - 7) << "the part holds only its own bytes";
  }
}

// Every kind of thing a writer may find at its path: only a regular file is written, and no
// case waits (a FIFO without a reader would hold a blocking open for ever, one with a reader
// would take the text, /dev/zero would swallow it).
TEST_F(IoTest, AppendTakesRegularFilesOnlyWithoutBlocking) {
  using vimo::testing::FileKind;
  const fs::path path = dir_ / "log";
  const struct {
    const char* name;
    std::function<void()> make;
    io::AppendOptions options;
    std::string result;  // the file's content after appending "new", or "!" and the error text
  } cases[] = {
      {"regular", [&] { vimo::testing::make_file_kind(path, FileKind::Regular, "old\n"); }, {}, "old\nnew"},
      {"missing, created", [&] { fs::remove_all(path); }, {.create = true}, "new"},
      {"missing", [&] { fs::remove_all(path); }, {}, "!" + vimo::Error::os_text(ENOENT)},
      {"link to a regular file", [&] {
         std::ofstream(dir_ / "target") << "old\n";
         fs::remove_all(path);
         fs::create_symlink(dir_ / "target", path);
       }, {}, "old\nnew"},
      {"FIFO", [&] { vimo::testing::make_file_kind(path, FileKind::Fifo); }, {.create = true}, "!not a regular file"},
      {"directory", [&] { vimo::testing::make_file_kind(path, FileKind::Directory); }, {.create = true},
       "!" + vimo::Error::os_text(EISDIR)},
      {"link to /dev/zero", [&] { vimo::testing::make_file_kind(path, FileKind::LinkToDevZero); }, {},
       "!not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    std::string result;
    try {
      const io::UniqueFd fd = io::open_for_append(path, c.options);
      EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "left non-blocking";
      io::write_all(fd.get(), "new");
      result = slurp(path);
    } catch (const io::IoError& e) {
      result = "!" + e.message();
    }
    EXPECT_EQ(result, c.result);
  }

  // A FIFO that has a reader is refused before a byte goes in.
  vimo::testing::make_file_kind(path, FileKind::Fifo);
  const io::UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  EXPECT_THROW(io::open_for_append(path, {.create = true}), io::IoError);
  char byte;
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "the FIFO was written";
}

// A FIFO left at the temporary's name fails the replacing write instead of holding it.
TEST_F(IoTest, AtomicWriteRefusesATemporaryThatIsNoRegularFile) {
  const io::UniqueFd dir = io::open_directory(dir_);
  ASSERT_EQ(::mkfifo((dir_ / ".a.tmp").c_str(), 0600), 0);
  for (const bool locked : {false, true}) {
    try {
      io::AtomicFile(dir.get(), "a", 0600, io::Create::Replace, locked).commit("x");
      ADD_FAILURE() << "wrote through a FIFO, locked " << locked;
    } catch (const io::AtomicError& e) {
      EXPECT_EQ(e.message(), "not a regular file");
      EXPECT_FALSE(e.at_target());
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

TEST_F(IoTest, AtomicWriteFlushesDataBeforeRenameAndDirectoryAfter) {
  const io::UniqueFd dir = io::open_directory(dir_);
  io::write_atomic(dir.get(), "target.json", "new", 0600, io::Create::Replace);
  const std::vector<std::string> expected = {"write", "fsync file", "rename .target.json.tmp target.json",
                                             "fsync dir"};
  EXPECT_EQ(script_.calls, expected);
  EXPECT_EQ(slurp(dir_ / "target.json"), "new");
  EXPECT_EQ(fs::status(dir_ / "target.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir_ / ".target.json.tmp"));
}

TEST_F(IoTest, AtomicWriteCreateModesAndFailures) {
  const io::UniqueFd dir = io::open_directory(dir_);
  // A leftover temporary blocks an exclusive write and is emptied by a replacing one.
  std::ofstream(dir_ / ".a.tmp") << "leftover-long-content";
  try {
    io::write_atomic(dir.get(), "a", "x", 0600, io::Create::Exclusive);
    ADD_FAILURE() << "exclusive write over a temporary";
  } catch (const io::AtomicError& e) {
    EXPECT_EQ(e.code(), EEXIST);
    EXPECT_FALSE(e.at_target());
  }
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  io::write_atomic(dir.get(), "a", "x", 0600, io::Create::Replace);
  EXPECT_EQ(slurp(dir_ / "a"), "x");

  // A link planted at the temporary name is not written through.
  std::ofstream(dir_ / "victim") << "safe";
  fs::create_symlink(dir_ / "victim", dir_ / ".b.tmp");
  EXPECT_THROW(io::write_atomic(dir.get(), "b", "evil", 0600, io::Create::Replace), io::AtomicError);
  EXPECT_EQ(slurp(dir_ / "victim"), "safe");

  // A failed write leaves the target as it was and removes its temporary.
  std::ofstream(dir_ / "c") << "old";
  script_.write_results = {0};
  try {
    io::write_atomic(dir.get(), "c", "new", 0600, io::Create::Replace);
    ADD_FAILURE() << "0-byte write accepted";
  } catch (const io::AtomicError& e) {
    EXPECT_EQ(e.message(), "failed to write whole buffer");
    EXPECT_FALSE(e.at_target());
  }
  EXPECT_EQ(slurp(dir_ / "c"), "old");
  EXPECT_FALSE(fs::exists(dir_ / ".c.tmp"));

  // A directory flush that fails is the target's failure.
  script_.fail_fsync_on_dir = EIO;
  try {
    io::write_atomic(dir.get(), "d", "x", 0600, io::Create::Replace);
    ADD_FAILURE() << "directory flush failure ignored";
  } catch (const io::AtomicError& e) {
    EXPECT_TRUE(e.at_target());
    EXPECT_EQ(e.code(), EIO);
  }
}

TEST(UniqueFd, ClosesOnResetMoveAndDestruction) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    io::UniqueFd a(fds[0]);
    io::UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), fds[0]);
    io::UniqueFd c(fds[1]);
    c = std::move(b);  // closes the write end
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
    EXPECT_EQ(c.release(), fds[0]);
  }
  EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);  // released, so still open
  ::close(fds[0]);
}

}  // namespace

// A shared descriptor that stops taking bytes: the write returns what went in by the deadline,
// or at once once the stop flag is set, and the descriptor is left blocking as it was found.
TEST(WriteSharedUntil, TakesWhatFitsByTheBoundAndLeavesTheFlagsAlone) {
  using namespace std::chrono_literals;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int flags = ::fcntl(p[1], F_GETFL);
  ASSERT_EQ(flags & O_NONBLOCK, 0);
  const int size = ::fcntl(p[1], F_GETPIPE_SZ);
  const std::string bytes(size_t(size) * 2, 'x');
  const auto start = std::chrono::steady_clock::now();
  const size_t written = vimo::io::write_shared_until(p[1], bytes, vimo::Deadline{start + 200ms});
  EXPECT_EQ(written, size_t(size));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(::fcntl(p[1], F_GETFL), flags);
  volatile std::sig_atomic_t stop = 1;
  EXPECT_EQ(vimo::io::write_shared_until(p[1], "y", vimo::Deadline{start + 1h, &stop}), 0u);
  // Once read, everything goes in.
  std::string drained(size_t(size), '\0');
  ASSERT_EQ(::read(p[0], drained.data(), drained.size()), size);
  EXPECT_EQ(vimo::io::write_shared_until(p[1], "abc", vimo::Deadline{std::chrono::steady_clock::now() + 1s}), 3u);
  ::close(p[0]);
  ::close(p[1]);
}
