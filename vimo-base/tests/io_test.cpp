#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vimo/io.hpp"
#include "vimo/testing/file_kinds.hpp"
#include "vimo/testing/scoped_env.hpp"
#include "vimo/testing/scripted_syscalls.hpp"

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
