// `vimo profile ...` on a temporary runtime root: the directories on disk, and a daemon where
// the deletion must tell a live socket from a leftover.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

#include "vimo/json.hpp"
#include "vimo/vimo_test_support.hpp"

namespace {

using namespace vimo::cli::vimo::testing;

// A socket listening at `path`, as a running daemon's; closing the descriptor leaves the file
// behind, refusing connections, as a killed daemon does.
int listen_at(const fs::path& path) {
  fs::create_directories(path.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

// The process serving a socket, as the kernel tells it to a peer.
pid_t served_by(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ucred cred{};
  socklen_t len = sizeof cred;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
  ::close(fd);
  return ok ? cred.pid : -1;
}

class VimoProfileTest : public ::testing::Test {
 protected:
  VimoRoot root;
};

TEST_F(VimoProfileTest, ListWithoutProfilesDirectory) {
  ProgramRun run = root.vimo({"profile", "list"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\n  \"active\": \"cli\",\n  \"profiles\": []\n}\n");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(path_exists(root.runtime_root())) << "list creates nothing";
}

TEST_F(VimoProfileTest, ListShowsDirectoriesAndLinksToThemSortedByBytes) {
  const fs::path profiles = root.runtime_root() / "profiles";
  for (const char* dir : {"work", "Zeta", "alpha", "\xff\xfe"}) fs::create_directories(profiles / dir);
  fs::create_directories(root.path() / "elsewhere");
  fs::create_directory_symlink(root.path() / "elsewhere", profiles / "linked");
  fs::create_directory_symlink(root.path() / "missing", profiles / "dangling");
  write_script(profiles / "plain-file", "");
  root.env()["VIMO_PROFILE"] = " my box ";

  ProgramRun run = root.vimo({"profile", "list"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\n  \"active\": \"my box\",\n  \"profiles\": [\n    \"Zeta\",\n    \"alpha\",\n    \"linked\",\n"
            "    \"work\"\n  ]\n}\n");
  EXPECT_TRUE(root.vimo({"profile", "list", "--profile", "  "}).out.starts_with("{\n  \"active\": \"cli\",\n"));
}

TEST_F(VimoProfileTest, CreateSanitisesAndMakesTheDirectories) {
  ProgramRun run = root.vimo({"profile", "create", "my work!"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\n  \"created\": \"my-work\",\n  \"root\": \"" + root.profile_dir("my-work").string() +
                         "\"\n}\n");
  EXPECT_TRUE(fs::is_directory(root.profile_dir("my-work") / "logs"));
  EXPECT_TRUE(fs::is_directory(root.socket_dir()));
  // The store lies below the profile directory: it is private.
  EXPECT_EQ(fs::status(root.profile_dir("my-work")).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::path marker = root.profile_dir("my-work") / "logs" / "kept";
  write_script(marker, "");
  ProgramRun again = root.vimo({"profile", "create", "my-work"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, run.out);
  EXPECT_TRUE(path_exists(marker));

  EXPECT_EQ(root.vimo({"profile", "list"}).out,
            "{\n  \"active\": \"cli\",\n  \"profiles\": [\n    \"my-work\"\n  ]\n}\n");
}

TEST_F(VimoProfileTest, NamesWithoutUsableCharactersAreRefused) {
  for (const char* command : {"create", "delete", "use"}) {
    ProgramRun run = root.vimo({"profile", command, "!?.-"});
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: profile name has no usable characters\n");
  }
  EXPECT_FALSE(path_exists(root.runtime_root()));
}

// The socket of a daemon that answers blocks the deletion, and so does anything at the socket
// path that is not a socket; the socket that a killed daemon left behind refuses connections
// and goes with the profile.
TEST_F(VimoProfileTest, DeleteRefusesWhileTheDaemonAnswersAndRemovesWhatAKilledOneLeft) {
  const std::string refusal = "Error: profile dev has a runtime socket; stop the daemon before deleting it\n";
  ASSERT_EQ(root.vimo({"daemon", "start", "--profile", "dev"}).status, 0);
  const fs::path log = root.profile_dir("dev") / "logs" / "vimod.log";
  ProgramRun refused = root.vimo({"profile", "delete", "dev"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, refusal);
  EXPECT_TRUE(path_exists(log));
  EXPECT_EQ(root.vimo({"daemon", "status", "--profile", "dev"}).status, 0) << "the daemon still runs";

  const pid_t daemon = served_by(root.socket("dev"));
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !root.daemon_holds_lock("dev"); }));
  ASSERT_TRUE(fs::is_socket(root.socket("dev"))) << "a killed daemon leaves its socket";
  ProgramRun deleted = root.vimo({"profile", "delete", " dev "});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "{\n  \"deleted\": \"dev\"\n}\n");
  EXPECT_FALSE(path_exists(root.profile_dir("dev")));
  EXPECT_FALSE(path_exists(root.socket("dev")));
  EXPECT_TRUE(fs::is_directory(root.socket_dir())) << "the socket directory is not touched";

  ASSERT_EQ(root.vimo({"profile", "create", "dev"}).status, 0);
  write_script(root.socket("dev"), "not a socket");
  EXPECT_EQ(root.vimo({"profile", "delete", "dev"}).err, refusal);
  EXPECT_TRUE(fs::is_directory(root.profile_dir("dev")));
  EXPECT_EQ(read_file(root.socket("dev")), "#!/bin/sh\nnot a socket\n");
  fs::remove(root.socket("dev"));

  ProgramRun never = root.vimo({"profile", "delete", "never existed"});
  EXPECT_EQ(never.status, 0) << never.err;
  EXPECT_EQ(never.out, "{\n  \"deleted\": \"never-existed\"\n}\n");
}

// A blank name (an unset shell variable) would resolve to the default profile: nothing is removed.
TEST_F(VimoProfileTest, DeleteRefusesABlankName) {
  ASSERT_EQ(root.vimo({"daemon", "start"}).status, 0);
  ASSERT_EQ(root.vimo({"daemon", "stop"}).status, 0);
  ASSERT_TRUE(eventually([&] { return !path_exists(root.socket()) && !root.daemon_holds_lock(); }));
  const fs::path store = root.profile_dir() / "runtime.sqlite";
  ASSERT_TRUE(path_exists(store));
  for (const char* name : {"", " ", "\t \u3000"}) {
    SCOPED_TRACE(std::string("\"") + name + "\"");
    ProgramRun run = root.vimo({"profile", "delete", name});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: profile delete requires a profile name; refusing to delete a blank one\n");
    EXPECT_TRUE(path_exists(store));
    EXPECT_TRUE(path_exists(root.profile_dir() / "logs" / "vimod.log"));
  }
  ProgramRun named = root.vimo({"profile", "delete", "cli"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_FALSE(path_exists(root.profile_dir()));
}

TEST_F(VimoProfileTest, OneSharedSocketBlocksTheDeletionOfEveryProfile) {
  ASSERT_EQ(root.vimo({"profile", "create", "a"}).status, 0);
  const fs::path shared = root.path() / "shared.sock";
  root.env()["VIMO_RUNTIME_SOCKET"] = shared.string();
  const int listener = listen_at(shared);
  for (const char* name : {"a", "b"}) {
    ProgramRun run = root.vimo({"profile", "delete", name});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, std::string("Error: profile ") + name +
                           " has a runtime socket; stop the daemon before deleting it\n");
  }
  EXPECT_TRUE(fs::is_directory(root.profile_dir("a")));
  ::close(listener);
}

TEST_F(VimoProfileTest, UsePrintsTheExportLineAndMakesTheDirectories) {
  ProgramRun run = root.vimo({"profile", "use", "Dev Box"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\n  \"next\": \"export VIMO_PROFILE=Dev-Box\",\n  \"profile\": \"Dev-Box\"\n}\n");
  EXPECT_TRUE(fs::is_directory(root.profile_dir("Dev-Box") / "logs"));
}

TEST_F(VimoProfileTest, DirectoryThatCannotBeCreatedIsTheSystemError) {
  write_script(root.runtime_root(), "");  // a file where the runtime root should be a directory
  ProgramRun run = root.vimo({"profile", "create", "x"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: Not a directory (os error 20)\n");
}

}  // namespace

// The titles of the sessions a list prints.
std::vector<std::string> titles_in(const ProgramRun& list) {
  EXPECT_EQ(list.status, 0) << list.err;
  std::vector<std::string> titles;
  const vimo::json::Value listing = vimo::json::parse(list.out);
  for (const auto& s : listing.at("sessions")) titles.push_back(s.value("title", ""));
  return titles;
}

// Inside a session of profile "p" its daemon's socket is inherited. Without `--profile` the
// session's programs reach that daemon; a profile named on the command line means that profile,
// for vimo, the session tools and vimod alike.
TEST_F(VimoProfileTest, AProfileNamedOnTheCommandLineWinsOverAnInheritedSocket) {
  ASSERT_EQ(root.vimo({"--profile", "p", "spawn", "--engine", "shell", "--title", "in-p", "--", "sleep 60"}).status, 0);
  root.env()["VIMO_PROFILE"] = "p";
  root.env()["VIMO_RUNTIME_SOCKET"] = root.socket("p").string();

  EXPECT_EQ(titles_in(root.vimo({"list"})), std::vector<std::string>{"in-p"});
  EXPECT_EQ(titles_in(root.vimo({"--profile", "p", "list"})), std::vector<std::string>{"in-p"});
  EXPECT_EQ(titles_in(root.vimo({"--profile", "q", "list"})), std::vector<std::string>{});

  ProgramRun start = root.vimo({"daemon", "start", "--profile", "r"});
  ASSERT_EQ(start.status, 0) << start.err;
  const vimo::json::Value status = vimo::json::parse(start.out);
  EXPECT_EQ(status.value("profile", ""), "r");
  EXPECT_EQ(status.value("socket", ""), root.socket("r").string());
  EXPECT_TRUE(root.daemon_holds_lock("r"));

  ASSERT_EQ(root.vimo({"--profile", "q", "spawn", "--engine", "shell", "--title", "in-q", "--", "sleep 60"}).status, 0);
  EXPECT_EQ(titles_in(root.vimo({"--profile", "q", "list"})), std::vector<std::string>{"in-q"});
  EXPECT_EQ(titles_in(root.run(bin_dir() / "vimo-list", {"--profile", "q"})), std::vector<std::string>{"in-q"});
  EXPECT_EQ(titles_in(root.run(bin_dir() / "vimo-list", {})), std::vector<std::string>{"in-p"});

  // vimod itself, started as nobody's child: it listens at its own profile's socket.
  ProgramRun vimod =
      root.run("/bin/sh", {"-c", "\"$0\" --profile s </dev/null >/dev/null 2>&1 &", (bin_dir() / "vimod").string()});
  ASSERT_EQ(vimod.status, 0) << vimod.err;
  EXPECT_TRUE(eventually([&] { return root.daemon_holds_lock("s") && served_by(root.socket("s")) > 0; }));
  EXPECT_TRUE(root.daemon_holds_lock("p"));

  root.env().erase("VIMO_PROFILE");
  root.env().erase("VIMO_RUNTIME_SOCKET");
}

namespace {

// The environment a session of the profile gets from its daemon, as its own program saw it.
std::map<std::string, std::string> session_environment(VimoRoot& root, const std::string& profile) {
  const fs::path out = root.path() / (profile + "-session.env");
  const std::string script = "env -0 > '" + out.string() + ".part' && mv '" + out.string() + ".part' '" + out.string() + "'";
  const ProgramRun spawn = root.vimo({"--profile", profile, "spawn", "--engine", "shell", "--title", "env", "--", script});
  EXPECT_EQ(spawn.status, 0) << spawn.err;
  EXPECT_TRUE(eventually([&] { return path_exists(out); }));
  std::map<std::string, std::string> env;
  const std::string text = read_file(out);
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\0', at), text.size());
    const std::string entry = text.substr(at, end - at);
    if (const size_t eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    at = end + 1;
  }
  return env;
}

std::string spawned_id(const ProgramRun& spawn) {
  EXPECT_EQ(spawn.status, 0) << spawn.err;
  return vimo::json::parse(spawn.out)["session"].value("id", "");
}

}  // namespace

// Inside a real session of "p", a program that names another profile, by VIMO_PROFILE or by
// --profile, reaches that profile's own daemon: the socket "p"'s daemon handed its session
// serves "p" alone. Without another name the session's programs reach "p".
TEST_F(VimoProfileTest, TheSocketADaemonHandsItsSessionsServesItsProfileAlone) {
  const std::string in_p = spawned_id(
      root.vimo({"--profile", "p", "spawn", "--engine", "shell", "--title", "work", "--", "echo screen-of-p; exec cat"}));
  const std::string in_q = spawned_id(
      root.vimo({"--profile", "q", "spawn", "--engine", "shell", "--title", "work", "--", "echo screen-of-q; exec cat"}));
  for (const char* profile : {"r", "r2"}) ASSERT_EQ(root.vimo({"profile", "create", profile}).status, 0);
  const std::map<std::string, std::string> session = session_environment(root, "p");
  ASSERT_EQ(session.at("VIMO_PROFILE"), "p");
  ASSERT_EQ(session.at("VIMO_RUNTIME_SOCKET"), root.socket("p").string());

  const fs::path vimo = bin_dir() / "vimo";
  const auto tool = [](const char* name) { return (bin_dir() / name).string(); };
  const std::map<std::string, std::string> to_q = {{"VIMO_PROFILE", "q"}};
  const struct {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string shows;  // in the output
    std::string never;  // nowhere in the output, when given
  } cases[] = {
      {{tool("vimo-send"), "work", "to q"}, to_q, in_q, in_p},
      {{tool("vimo-send"), "--profile", "q", "work", "to q"}, {}, in_q, in_p},
      {{tool("vimo-send"), "work", "to p"}, {}, in_p, in_q},
      {{vimo.string(), "send", "work", "to q"}, to_q, in_q, in_p},
      {{vimo.string(), "--profile", "q", "send", "work", "to q"}, {}, in_q, in_p},
      {{tool("vimo-list")}, to_q, in_q, in_p},
      {{tool("vimo-list"), "--profile", "q"}, {}, in_q, in_p},
      {{tool("vimo-list")}, {}, in_p, in_q},
      {{vimo.string(), "list"}, to_q, in_q, in_p},
      {{tool("vimo-read"), "work"}, to_q, "screen-of-q", "screen-of-p"},
      {{tool("vimo-read"), "--profile", "q", "work"}, {}, "screen-of-q", "screen-of-p"},
      {{vimo.string(), "read", "work"}, to_q, "screen-of-q", "screen-of-p"},
      {{vimo.string(), "profile", "delete", "r"}, {{"VIMO_PROFILE", "r"}}, "\"deleted\": \"r\"", ""},
      {{vimo.string(), "profile", "delete", "r2"}, {}, "\"deleted\": \"r2\"", ""},
      {{vimo.string(), "daemon", "start"}, {{"VIMO_PROFILE", "s"}}, root.socket("s").string(), root.socket("p").string()},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = session;
    for (const auto& [name, value] : c.env) env[name] = value;
    std::string shown = c.env.empty() ? "" : "VIMO_PROFILE=" + c.env.begin()->second;
    for (const std::string& word : c.argv) shown += " " + word.substr(word.rfind('/') + 1);
    ProgramRun run;
    // The screen shows what the session printed once its program has run.
    eventually([&] {
      run = run_program(c.argv, env);
      return run.out.find(c.shows) != std::string::npos;
    });
    EXPECT_EQ(run.status, 0) << shown << ": " << run.err;
    EXPECT_NE(run.out.find(c.shows), std::string::npos) << shown << ": " << run.out;
    if (!c.never.empty()) {
      EXPECT_EQ(run.out.find(c.never), std::string::npos) << shown << ": " << run.out;
    }
  }
  EXPECT_FALSE(path_exists(root.profile_dir("r")));
  EXPECT_FALSE(path_exists(root.profile_dir("r2")));

  // The profile whose daemon handed the socket is still its daemon's.
  std::map<std::string, std::string> env = session;
  const ProgramRun held = run_program({vimo.string(), "profile", "delete", "p"}, env);
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(held.err, "Error: profile p has a runtime socket; stop the daemon before deleting it\n");

  // vimod itself, started by hand inside the session for another profile, listens at that one's.
  env["VIMO_PROFILE"] = "t";
  const ProgramRun vimod =
      run_program({"/bin/sh", "-c", "\"$0\" </dev/null >/dev/null 2>&1 &", (bin_dir() / "vimod").string()}, env);
  ASSERT_EQ(vimod.status, 0) << vimod.err;
  EXPECT_TRUE(eventually([&] { return root.daemon_holds_lock("t") && served_by(root.socket("t")) > 0; }));
}
