/*
 * Pins down how JSON files are read, replaced and updated in place, by running the calls on real
 * files in a temporary directory. Reads must tell a missing file from a broken one, and writes
 * must go through a temporary file beside the target, so that a failure at any tested step keeps
 * what was there. Error texts are compared word for word, since they name the path that failed:
 * the temporary file before the rename, the target at the rename. The threaded tests check that
 * readers see whole values and that updates do not overwrite each other.
 */
#include "vimo/settings/atomic.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "test_env.hpp"
#include "vimo/testing/file_kinds.hpp"

namespace vimo::settings::atomic {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::TempDir;

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A file that cannot be opened reads as an empty string, so a missing target shows up as a
// mismatch with the expected bytes.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Turns the outcome into text that can be compared: a call that wrongly succeeds yields "no
// error". Other exception types pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AtomicError& e) {
    return e.message();
  }
  return "no error";
}

TEST(ReadJson, MissingFilesHaveNoValue) {
  TempDir dir;
  EXPECT_EQ(read_json(dir.path() / "absent.json"), std::nullopt);
  // A missing parent counts as a missing file too, unlike a parent that is a regular file, which
  // is an error (ENOTDIR).
  EXPECT_EQ(read_json(dir.path() / "no" / "such" / "dir.json"), std::nullopt);
}

// An empty optional means there is no file; a file holding null gives an optional that is set.
TEST(ReadJson, NullIsAValue) {
  TempDir dir;
  write_file(dir.path() / "n.json", "null");
  const auto v = read_json(dir.path() / "n.json");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->is_null());
}

TEST(ReadJson, FailuresNameThePathOrTheParseError) {
  TempDir dir;
  const fs::path d = dir.path();
  write_file(d / "empty.json", "");
  write_file(d / "blank.json", " \n");
  write_file(d / "trailing.json", "{} a");
  write_file(d / "file", "x");
  fs::create_directory(d / "sub");
  EXPECT_EQ(error_of([&] { read_json(d / "empty.json"); }), "file is empty: " + (d / "empty.json").string());
  EXPECT_EQ(error_of([&] { read_json(d / "blank.json"); }),
            "failed to serialize JSON: EOF while parsing a value at line 2 column 0");
  EXPECT_EQ(error_of([&] { read_json(d / "trailing.json"); }),
            "failed to serialize JSON: trailing characters at line 1 column 4");
  EXPECT_EQ(error_of([&] { read_json(d / "sub"); }),
            "filesystem error on " + (d / "sub").string() + ": " + Error::os_text(EISDIR));
  EXPECT_EQ(error_of([&] { read_json(d / "file" / "x.json"); }),
            "filesystem error on " + (d / "file" / "x.json").string() + ": " + Error::os_text(ENOTDIR));
}

// Each read ends: a FIFO is not waited on, an endless or huge file is not read whole.
TEST(ReadJson, FileKindsThatCannotBeReadNameThePathAndTheReason) {
  using vimo::testing::FileKind;
  TempDir dir;
  const fs::path file = dir.path() / "v.json";
  const std::map<FileKind, std::string> why = {
      {FileKind::Directory, Error::os_text(EISDIR)},
      {FileKind::Fifo, "not a regular file"},
      {FileKind::LinkToDevZero, "not a regular file"},
      {FileKind::OverTheBound, "file is larger than 64 MiB"},
  };
  // A kind added to the shared list without a text in `why` makes why.at throw, so it cannot go
  // untested unnoticed.
  for (const auto& c : vimo::testing::kUnreadableKinds) {
    vimo::testing::make_file_kind(file, c.kind, "{}");
    std::string error;
    const auto took = vimo::testing::time_of([&] { error = error_of([&] { read_json(file); }); });
    EXPECT_EQ(error, "filesystem error on " + file.string() + ": " + why.at(c.kind)) << c.name;
    EXPECT_LT(took, vimo::testing::kRefusalBound) << c.name;
  }
}

TEST(WriteJsonAtomic, CreatesMissingParentsAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "c.json";
  write_json_atomic(target, json::Value{{"k", 1}});
  EXPECT_EQ(read_file(target), "{\n  \"k\": 1\n}");
  // The temporary name is a dot, the target's name and ".tmp", in the target's own directory,
  // which lets the rename stay within one file system.
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / ".c.json.tmp"));
  EXPECT_EQ(read_json(target), (json::Value{{"k", 1}}));
}

TEST(WriteJsonAtomic, PrettyFormIsTwoSpaceSortedWithoutFinalNewline) {
  TempDir dir;
  const fs::path target = dir.path() / "v.json";
  write_json_atomic(target, json::Value::object());
  EXPECT_EQ(read_file(target), "{}");
  // Keys are given as z, a and y, b, out of order on purpose, so the expected text shows sorting
  // at both levels as well as empty containers kept on one line.
  json::Value v = {{"z", json::Value::array()}, {"a", {{"y", {1, "two"}}, {"b", json::Value::object()}}}};
  write_json_atomic(target, v);
  EXPECT_EQ(read_file(target),
            "{\n  \"a\": {\n    \"b\": {},\n    \"y\": [\n      1,\n      \"two\"\n    ]\n  },\n  \"z\": []\n}");
}

TEST(WriteJsonAtomic, BareNameIsWrittenThroughTheCurrentDirectory) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  // A leftover temporary file must not block the write, and "true" is shorter than the stale text,
  // so a write that did not truncate would leave a tail behind.
  write_file(".config.json.tmp", "stale content that is longer than the new one");
  write_json_atomic("config.json", json::Value(true));
  EXPECT_EQ(read_file(dir.path() / "config.json"), "true");
  EXPECT_FALSE(fs::exists(dir.path() / ".config.json.tmp"));
}

TEST(WriteJsonAtomic, TemporaryFileFailuresNameItAndKeepTheTarget) {
  TempDir dir;
  const fs::path target = dir.path() / "t.json";
  write_file(target, "\"old\"");
  const fs::path temp = dir.path() / ".t.json.tmp";
  // A directory at the temporary name cannot be opened for writing, even by root, so the write
  // fails before the target is touched.
  fs::create_directory(temp);
  EXPECT_EQ(error_of([&] { write_json_atomic(target, json::Value(1)); }),
            "filesystem error on " + temp.string() + ": " + Error::os_text(EISDIR));
  EXPECT_EQ(read_file(target), "\"old\"");
}

TEST(WriteJsonAtomic, DoesNotFollowALinkAtTheTemporaryName) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  write_file(victim, "precious");
  const fs::path temp = dir.path() / ".t.json.tmp";
  fs::create_symlink(victim, temp);
  // ELOOP is what open reports for a link when told not to follow it; following it would have
  // overwritten the victim.
  EXPECT_EQ(error_of([&] { write_json_atomic(dir.path() / "t.json", json::Value(1)); }),
            "filesystem error on " + temp.string() + ": " + Error::os_text(ELOOP));
  EXPECT_EQ(read_file(victim), "precious");
}

TEST(WriteJsonAtomic, FailedRenameNamesTheTargetAndRemovesTheTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path() / "t.json";
  // A file cannot be renamed over a directory, so this write gets as far as its last step, when
  // the temporary file already exists and has to be removed.
  fs::create_directories(target / "inside");
  const std::string err = error_of([&] { write_json_atomic(target, json::Value(1)); });
  // rfind with position 0 is a prefix test: the system's reason after the path is left open.
  EXPECT_EQ(err.rfind("filesystem error on " + target.string() + ": ", 0), 0u) << err;
  EXPECT_FALSE(fs::exists(dir.path() / ".t.json.tmp"));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(WriteJsonAtomic, UnwritableDirectoryNamesTheTemporaryFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  TempDir dir;
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  ::chmod(locked.c_str(), 0500);
  EXPECT_EQ(error_of([&] { write_json_atomic(locked / "c.json", json::Value(1)); }),
            "filesystem error on " + (locked / ".c.json.tmp").string() + ": " + Error::os_text(EACCES));
  ::chmod(locked.c_str(), 0700);
}

// Serialising writers adds no failure: a directory that can be written and entered but not
// listed takes the write, and a parent that is no directory is reported on the temporary file.
TEST(WriteJsonAtomic, WriterLockAddsNoFailureOfItsOwn) {
  TempDir dir;
  const fs::path plain = dir.path() / "plain";
  write_file(plain, "x");
  EXPECT_EQ(error_of([&] { write_json_atomic(plain / "c.json", json::Value(1)); }),
            "filesystem error on " + (plain / ".c.json.tmp").string() + ": " + Error::os_text(ENOTDIR));

  const fs::path unlisted = dir.path() / "unlisted";
  fs::create_directory(unlisted);
  ::chmod(unlisted.c_str(), 0300);
  // Root reads any directory: the write then runs as another user.
  const uid_t writer = geteuid() == 0 ? 65534 : geteuid();
  // The owner bits of 0300 apply only to the owner, so the directory is handed to the writer; 0711
  // on its parent lets that user pass through.
  if (geteuid() == 0) {
    ASSERT_EQ(::chown(unlisted.c_str(), writer, gid_t(-1)), 0);
    ::chmod(dir.path().c_str(), 0711);
  }
  // Giving up root cannot be undone, so it happens in a child process. The child leaves by _exit,
  // which skips the destructors and exit handlers that belong to the parent.
  const pid_t child = ::fork();
  if (child == 0) {
    // Status 2 means the user could not be changed, status 1 that the write itself failed.
    if (geteuid() != writer && ::setresuid(writer, writer, writer) != 0) ::_exit(2);
    try {
      write_json_atomic(unlisted / "c.json", json::Value(1));
      ::_exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      ::_exit(1);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::chmod(unlisted.c_str(), 0700);
  EXPECT_EQ(read_file(unlisted / "c.json"), "1");
}

TEST(WriteJsonAtomic, ConcurrentWritersNeverLeaveAMixedFile) {
  TempDir dir;
  const fs::path target = dir.path() / "shared.json";
  // Values of very different lengths, so an interleaved write would not parse or would
  // hold a value nobody wrote.
  std::vector<json::Value> values;
  // The pads are 1, 20001, 40001 and 60001 characters long.
  for (int i = 0; i < 4; ++i) values.push_back(json::Value{{"w", i}, {"pad", std::string(1 + i * 20000, 'x')}});
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < 25; ++n) write_json_atomic(target, values[i]);
    });
  }
  std::atomic<bool> done{false};
  // Needs no lock: only the reader thread writes it, and it is looked at after that thread is
  // joined.
  std::string reader_error;
  std::thread reader([&] {
    while (!done) {
      try {
        const auto v = read_json(target);
        // No value is accepted here, as the reader may run before the first write has put the
        // target in place.
        if (v && std::find(values.begin(), values.end(), *v) == values.end()) reader_error = "unknown value";
      } catch (const AtomicError& e) {
        reader_error = e.message();
      }
    }
  });
  for (auto& t : writers) t.join();
  // Set only after all writers are joined, so the reader keeps polling throughout the 100 writes.
  done = true;
  reader.join();
  EXPECT_EQ(reader_error, "");
  const auto final_value = read_json(target);
  ASSERT_TRUE(final_value.has_value());
  EXPECT_NE(std::find(values.begin(), values.end(), *final_value), values.end());
}

TEST(UpdateJsonAtomic, ConcurrentUpdatesLoseNothing) {
  TempDir dir;
  const fs::path target = dir.path() / "sub" / "counts.json";
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < 10; ++n) {
        // Each update adds a key of its own, such as "w3-7", to what it was given. Were two
        // updates to start from the same content, one key would be lost and the count would fall
        // below 8 * 10 = 80.
        update_json_atomic(target, [&](std::optional<json::Value> current) {
          json::Value doc = current ? *current : json::Value::object();
          doc["w" + std::to_string(i) + "-" + std::to_string(n)] = n;
          return doc;
        });
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(read_json(target)->size(), 80u);
}

TEST(UpdateJsonAtomic, FailedReadOrChangeKeepsTheFile) {
  TempDir dir;
  const fs::path target = dir.path() / "c.json";
  auto add_key = [](std::optional<json::Value> current) {
    json::Value doc = current ? *current : json::Value::object();
    doc["k"] = 1;
    return doc;
  };
  update_json_atomic(target, add_key);
  EXPECT_EQ(read_file(target), "{\n  \"k\": 1\n}");
  write_file(target, "[1,");
  // Content that does not parse is not treated as missing: the update stops instead of starting
  // from an empty object. The input ends after its third character, hence column 3.
  EXPECT_EQ(error_of([&] { update_json_atomic(target, add_key); }),
            "failed to serialize JSON: EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(read_file(target), "[1,");
  write_file(target, "{}");
  // The return type is spelled out because a body that only throws would be deduced as void. The
  // exception has to reach the caller, with nothing written.
  EXPECT_THROW(update_json_atomic(target, [](std::optional<json::Value>) -> json::Value { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(read_file(target), "{}");
}

TEST(AtomicError, ConvertsToTheApplicationErrorWithItsText) {
  // Copy-initialisation, so the conversion has to work without a cast.
  const vimo::Error e = AtomicError::empty("/p/f.json");
  EXPECT_EQ(e.message(), "file is empty: /p/f.json");
  EXPECT_EQ(e.chain().size(), 1u);
}

}  // namespace
}  // namespace vimo::settings::atomic
