// The session tools through a real daemon: vimo-mcp under a runtime profile starts vimod in a
// temporary root, and a `cat` session there is listed, messaged, read back and broadcast to.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/session_support.hpp"
#include "vimo/error.hpp"
#include "vimo/mcp/testing/mcp_process.hpp"
#include "vimo/runtime/client.hpp"
#include "vimo/testing/process.hpp"
#include "vimo/testing/scoped_env.hpp"
#include "vimo/text.hpp"

namespace vimo::mcp {
namespace {

using json::Value;
using namespace std::chrono_literals;

constexpr const char* kProfile = "mcpsess";

class SessionRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::mcp_env(root_.path());
    env_["VIMO_PROFILE"] = kProfile;
    // The test's own client reaches the same daemon.
    for (const auto& [k, v] : env_) scoped_.set(k, v);
    scoped_.unset("VIMO_RUNTIME_SOCKET");
    scoped_.unset("VIMO_RUNTIME_ID");
  }
  void TearDown() override {
    try {
      runtime::client::RuntimeClient::create(kProfile).call("daemon.shutdown", Value::object());
    } catch (const std::exception&) {
      // Never started, or already gone.
    }
  }

  Value call(std::string_view kind, Value payload) {
    const auto reply = runtime::client::RuntimeClient::create(kProfile).call(kind, std::move(payload));
    return reply.data ? *reply.data : Value(nullptr);
  }

  vimo::testing::TempDir root_{"vmsr"};
  vimo::testing::ScopedEnv scoped_;
  testing::Env env_;
};

TEST_F(SessionRuntimeTest, ListSendReadAndBroadcastToACatSession) {
  testing::McpProcess mcp(env_);
  // The first call starts the daemon; no session is there yet.
  auto r = mcp.call_tool("vimo_list");
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, "No active Vimo runtime sessions found.");

  const Value spawned = call("session.spawn", {{"engine", "raw"}, {"command", "/bin/cat"}, {"title", "echo-cat"}});
  const std::string id = spawned["session"]["id"].get<std::string>();

  r = mcp.call_tool("vimo_list", {{"team", nullptr}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_NE(r.text.find("\n[1, 1] | raw    | running | -       | -    | -     | echo-cat | " + id.substr(0, 5) + "..."),
            std::string::npos)
      << r.text;

  r = mcp.call_tool("vimo_send", {{"target", "echo-cat"}, {"message", "  hello from mcp  "}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.text, "Message sent to runtime session " + id + " (15 bytes)");

  // cat echoes the line back: wait until the screen holds it.
  std::string text;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    r = mcp.call_tool("vimo_read", {{"target", id}});
    ASSERT_FALSE(r.is_error) << r.text;
    text = r.text;
    if (text.find("hello from mcp") != std::string::npos) break;
  }
  EXPECT_NE(text.find("hello from mcp"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);

  r = mcp.call_tool("vimo_broadcast", {{"message", "to all"}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.text, "Broadcast sent to 1 runtime session(s).");
  r = mcp.call_tool("vimo_broadcast", {{"message", "to none"}, {"team", "nobody"}});
  EXPECT_EQ(r.text, "Broadcast sent to 0 runtime session(s).");

  r = mcp.call_tool("vimo_read", {{"target", "no-such-session"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text.rfind("CLI runtime A2A request failed: server error [runtime_error]: ", 0), 0u) << r.text;
  EXPECT_EQ(mcp.close_input(), 0);
}

// A target that names no session is a failure on both back ends, for both tools.
TEST_F(SessionRuntimeTest, AnUnresolvedTargetFailsOnBothBackEnds) {
  struct BackEnd {
    const char* name;
    testing::Env env;
    std::string failure;
  };
  // The file back end reads the application's tree in /tmp, absent or not: no session there
  // is named like this.
  const std::string target = "no-such-session-8f3e";
  const std::vector<BackEnd> back_ends = {
      {"file", testing::mcp_env(root_.path()), ""},
      {"runtime", env_, "CLI runtime A2A request failed: server error [runtime_error]: "},
  };
  const std::vector<std::pair<const char*, Value>> calls = {
      {"vimo_send", {{"target", target}, {"message", "m"}}},
      {"vimo_read", {{"target", target}, {"tail", 3}}},
  };
  for (const BackEnd& back_end : back_ends) {
    testing::McpProcess mcp(back_end.env);
    for (const auto& [tool, arguments] : calls) {
      const auto r = mcp.call_tool(tool, arguments);
      EXPECT_TRUE(r.is_error) << back_end.name << " " << tool << ": " << r.text;
      EXPECT_EQ(r.text, back_end.failure + "no session matches \"" + target + "\"") << back_end.name << " " << tool;
    }
    EXPECT_EQ(mcp.close_input(), 0);
  }
}

// The sessions of the daemon, and the same sessions as the desktop application's registry
// lists them: each target names the same session on both back ends, or fails with the same words.
class BothBackEndsTest : public SessionRuntimeTest {
 protected:
  // Cat sessions with the given titles, oldest first; then the registry of a temporary tree
  // with the same ids, titles and grid positions, in the daemon's order.
  void sessions(const std::vector<std::string>& titles) {
    for (const auto& title : titles) call("session.spawn", {{"engine", "raw"}, {"command", "/bin/cat"}, {"title", title}});
    listed_ = call("session.list", Value::object())["sessions"];
    std::vector<Value> entries;
    for (const Value& s : listed_) {
      const std::string grid =
          "[" + std::to_string(s["grid_row"].get<int64_t>()) + ", " + std::to_string(s["grid_col"].get<int64_t>()) + "]";
      entries.push_back({{"sessionID", s["id"]}, {"name", s["title"]}, {"engine", "raw"}, {"gridLabel", grid},
                         {"status", "running"}});
    }
    std::filesystem::create_directories(ipc_.inbox_dir());
    std::ofstream(ipc_.registry_file()) << Value(entries).dump();
  }
  const Value& session(const std::string& title) {
    for (const Value& s : listed_)
      if (s.at("title") == title) return s;
    throw std::runtime_error("no session titled " + title);
  }

  // Where a message to the target went, as the title of its session, or the failure's words.
  std::string runtime_send(testing::McpProcess& mcp, const std::string& target) {
    const auto r = mcp.call_tool("vimo_send", {{"target", target}, {"message", "m"}});
    const std::string failed = "CLI runtime A2A request failed: server error [runtime_error]: ";
    if (r.is_error) return r.text.starts_with(failed) ? r.text.substr(failed.size()) : r.text;
    for (const Value& s : listed_)
      if (r.text.starts_with("Message sent to runtime session " + s.at("id").get<std::string>() + " "))
        return s.at("title").get<std::string>();
    return r.text;
  }
  std::string file_send(const std::string& target) {
    vimo::testing::ScopedEnv file_mode;
    file_mode.unset("VIMO_PROFILE");
    try {
      const std::string text = tools::sessions::send({{"target", target}, {"message", "m"}}, ipc_);
      const size_t open = text.find('"'), close = text.rfind("\" (msg: ");
      return open < close && close != std::string::npos ? text.substr(open + 1, close - open - 1) : text;
    } catch (const Error& e) {
      return e.message();
    }
  }
  std::string file_list() {
    vimo::testing::ScopedEnv file_mode;
    file_mode.unset("VIMO_PROFILE");
    return tools::sessions::list(Value::object(), ipc_);
  }

  ipc::IpcPaths ipc_{root_.path() / "ipc"};
  Value listed_;
};

TEST_F(BothBackEndsTest, OneTargetTableNamesTheSameSessionOnBoth) {
  testing::McpProcess mcp(env_);
  ASSERT_FALSE(mcp.call_tool("vimo_list").is_error);  // starts the daemon
  sessions({"web", "web2", "Build Server"});
  const std::string web_id = session("web").at("id").get<std::string>();
  // A title that is another session's id prefix: neither is meant over the other.
  const std::string prefix = web_id.substr(0, 8);
  sessions({prefix});
  const Value& web2 = session("web2");
  const std::string row = std::to_string(web2.at("grid_row").get<int64_t>());
  const std::string col = std::to_string(web2.at("grid_col").get<int64_t>());
  // The daemon's words for a target that several sessions match, titles in its list order.
  const auto several = [&](const std::string& target, const std::vector<std::string>& titles) {
    std::string named;
    for (const Value& s : listed_) {
      const std::string title = s.at("title").get<std::string>();
      if (std::find(titles.begin(), titles.end(), title) == titles.end()) continue;
      named += (named.empty() ? "" : ", ") + ("\"" + title + "\"");
    }
    return "multiple sessions match \"" + target + "\" (titled " + named + "); use a longer id";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {web_id, "web"},
      {web_id.substr(0, 9), "web"},
      {session("Build Server").at("id").get<std::string>().substr(0, 8), "Build Server"},
      {"web", "web"},
      {" web ", "web"},
      {"WEB2", "web2"},
      {"0" + row + "," + col, "web2"},
      {"[ " + row + " : +" + col + " ]", "web2"},
      {"server", "Build Server"},
      {"we", several("we", {"web", "web2"})},
      {prefix, several(prefix, {"web", prefix})},
      {"nothing", "no session matches \"nothing\""},
      {"9,9", "no session matches \"9,9\""},
  };
  for (const auto& [target, want] : cases) {
    EXPECT_EQ(runtime_send(mcp, target), want) << "runtime: " << target;
    EXPECT_EQ(file_send(target), want) << "file: " << target;
  }
  EXPECT_EQ(mcp.close_input(), 0);
}

// Each cell vimo_list shows in Grid and ID, typed back as a target, names the session of its row.
TEST_F(BothBackEndsTest, WhatTheListShowsIsATarget) {
  testing::McpProcess mcp(env_);
  ASSERT_FALSE(mcp.call_tool("vimo_list").is_error);  // starts the daemon
  sessions({"first", "second"});
  const auto shown = [](const std::string& table) {
    // Per row past the header and separator: its Grid, ID and Name cells.
    std::vector<std::array<std::string, 3>> rows;
    std::istringstream lines(table);
    std::string line;
    for (int n = 0; std::getline(lines, line); ++n) {
      if (n < 2) continue;
      std::vector<std::string> cells;
      for (size_t at = 0;;) {
        const size_t bar = line.find(" | ", at);
        cells.emplace_back(text::trim(line.substr(at, bar == std::string::npos ? std::string::npos : bar - at)));
        if (bar == std::string::npos) break;
        at = bar + 3;
      }
      if (cells.size() == 8) rows.push_back({cells[0], cells[7], cells[6]});
    }
    return rows;
  };
  const auto runtime_rows = shown(mcp.call_tool("vimo_list").text);
  const auto file_rows = shown(file_list());
  ASSERT_EQ(runtime_rows.size(), 2u);
  ASSERT_EQ(file_rows.size(), 2u);
  for (const auto& [grid, id, name] : runtime_rows) {
    EXPECT_TRUE(id.ends_with("...")) << id;
    EXPECT_EQ(runtime_send(mcp, id), name) << id;
    EXPECT_EQ(runtime_send(mcp, grid), name) << grid;
  }
  for (const auto& [grid, id, name] : file_rows) {
    EXPECT_EQ(file_send(id), name) << id;
    EXPECT_EQ(file_send(grid), name) << grid;
  }
  EXPECT_EQ(mcp.close_input(), 0);
}

// Text read from an ended session, by every reader: the daemon's transcript lines, `vimo read`,
// vimo-read and the MCP read show the characters alone, whatever sequences and controls the
// program wrote around them, one line end to each chunk's line, also in the newest lines.
TEST_F(SessionRuntimeTest, EveryReaderShowsTheTextOfAnEndedSession) {
  const std::string stream =
      "A\x1b" "7B\x1b" "8C\x1bPq#0\x1b\\D\x1b[>4;1mE\x1b[1 qF\x1b[38:5:196mG\x01\x7f\xc2\x9bH\r\n";
  testing::McpProcess mcp(env_);
  ASSERT_FALSE(mcp.call_tool("vimo_list").is_error);  // starts the daemon
  const Value spawned = call("session.spawn", {{"engine", "raw"},
                                               {"command", "/bin/sh"},
                                               {"args", {"-c", "printf '%s' \"$0\"; sleep .3; echo c1; sleep .3; echo c2", stream}},
                                               {"title", "ended"},
                                               {"cwd", root_.path().string()}});
  const std::string id = spawned["session"]["id"].get<std::string>();
  Value read;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    read = call("session.read", {{"target", id}});
    if (read["source"] == "transcript" && read["text"].get<std::string>().ends_with("c2")) break;
  }
  ASSERT_EQ(read["source"], "transcript") << read.dump();
  const std::string text = read["text"].get<std::string>();
  EXPECT_NE(text.find("[stdout] ABCDEFGH\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
  const auto tail = mcp.call_tool("vimo_read", {{"target", id}, {"tail", 2}});
  EXPECT_FALSE(tail.is_error) << tail.text;
  EXPECT_TRUE(text.ends_with("\n" + tail.text)) << tail.text;
  EXPECT_EQ(std::count(tail.text.begin(), tail.text.end(), '\n'), 1) << tail.text;
  EXPECT_TRUE(tail.text.ends_with("c2")) << tail.text;

  const auto bin = vimo::testing::bin_dir();
  const vimo::testing::ProgramRun vimo_read = vimo::testing::run_program({(bin / "vimo").string(), "read", id}, env_);
  const vimo::testing::ProgramRun tool_read = vimo::testing::run_program({(bin / "vimo-read").string(), id}, env_);
  const auto mcp_read = mcp.call_tool("vimo_read", {{"target", id}});
  EXPECT_EQ(vimo_read.status, 0) << vimo_read.err;
  EXPECT_EQ(tool_read.status, 0) << tool_read.err;
  EXPECT_FALSE(mcp_read.is_error) << mcp_read.text;
  // Each reader that prints the lines ends the last one.
  EXPECT_EQ(vimo_read.out, text + "\n");
  EXPECT_EQ(tool_read.out, text + "\n");
  EXPECT_EQ(mcp_read.text, text);
  for (const char c : text) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') << int(c);
  EXPECT_EQ(mcp.close_input(), 0);
}

// Inside a real session of "p", vimo-mcp under VIMO_PROFILE "q" messages "q"'s session: the socket
// "p"'s daemon handed its session serves "p" alone.
TEST_F(SessionRuntimeTest, InsideASessionAnotherProfileNamedIsThatProfilesDaemon) {
  struct StopDaemons {
    ~StopDaemons() {
      for (const char* profile : {"p", "q"}) {
        try {
          runtime::client::RuntimeClient::create(profile).call("daemon.shutdown", Value::object());
        } catch (const std::exception&) {
          // Never started.
        }
      }
    }
  } stop;
  const auto spawn = [](const char* profile, Value payload) {
    const auto reply = runtime::client::RuntimeClient::create(profile).call("session.spawn", std::move(payload));
    return reply.data->at("session").at("id").get<std::string>();
  };
  for (const char* profile : {"p", "q"}) {
    testing::Env env = env_;
    env["VIMO_PROFILE"] = profile;
    testing::McpProcess starts(env);
    ASSERT_FALSE(starts.call_tool("vimo_list").is_error);
    EXPECT_EQ(starts.close_input(), 0);
  }
  const std::string in_p = spawn("p", {{"engine", "raw"}, {"command", "/bin/cat"}, {"title", "work"}});
  const std::string in_q = spawn("q", {{"engine", "raw"}, {"command", "/bin/cat"}, {"title", "work"}});
  const std::string out = (root_.path() / "session.env").string();
  spawn("p", {{"engine", "raw"},
              {"command", "/bin/sh"},
              {"args", {"-c", "env -0 > \"$0.part\" && mv \"$0.part\" \"$0\"", out}},
              {"title", "env"}});
  std::string text;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       !std::filesystem::exists(out) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  {
    std::ifstream in(out, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  testing::Env session;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\0', at), text.size());
    const std::string entry = text.substr(at, end - at);
    if (const size_t eq = entry.find('='); eq != std::string::npos) session[entry.substr(0, eq)] = entry.substr(eq + 1);
    at = end + 1;
  }
  ASSERT_EQ(session["VIMO_PROFILE"], "p");
  ASSERT_FALSE(session["VIMO_RUNTIME_SOCKET"].empty());

  const struct {
    const char* profile;
    std::string id;
  } cases[] = {{"q", in_q}, {"p", in_p}};
  for (const auto& c : cases) {
    session["VIMO_PROFILE"] = c.profile;
    testing::McpProcess mcp(session);
    const auto r = mcp.call_tool("vimo_send", {{"target", "work"}, {"message", "hello"}});
    EXPECT_FALSE(r.is_error) << r.text;
    EXPECT_EQ(r.text, "Message sent to runtime session " + c.id + " (6 bytes)") << c.profile;
    EXPECT_EQ(mcp.close_input(), 0);
  }
}

// A control string longer than any look back a reader takes, here a 1.2 MB inline image, shows
// none of its body in any reader's newest lines.
TEST_F(SessionRuntimeTest, NoReaderShowsTheBodyOfALongControlString) {
  testing::McpProcess mcp(env_);
  ASSERT_FALSE(mcp.call_tool("vimo_list").is_error);  // starts the daemon
  const Value spawned = call(
      "session.spawn",
      {{"engine", "raw"},
       {"command", "/bin/sh"},
       {"args", {"-c", "printf 'before\\n\\033]1337;File=inline=1:'; head -c 1200000 /dev/zero | tr '\\0' Q; "
                       "printf '\\007after\\n'"}},
       {"title", "image"},
       {"cwd", root_.path().string()}});
  const std::string id = spawned["session"]["id"].get<std::string>();
  Value read;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    read = call("session.read", {{"target", id}, {"limit", 3}});
    if (read["source"] == "transcript" && read["text"].get<std::string>().ends_with("after")) break;
  }
  ASSERT_TRUE(read["text"].get<std::string>().ends_with("after")) << read.dump().substr(0, 2000);
  const auto bin = vimo::testing::bin_dir();
  for (const int tail : {1, 2, 20, 200}) {
    const std::string n = std::to_string(tail);
    const vimo::testing::ProgramRun vimo_read =
        vimo::testing::run_program({(bin / "vimo").string(), "read", "--limit", n, id}, env_);
    const vimo::testing::ProgramRun tool_read =
        vimo::testing::run_program({(bin / "vimo-read").string(), "--tail", n, id}, env_);
    const auto mcp_read = mcp.call_tool("vimo_read", {{"target", id}, {"tail", tail}});
    for (const std::string& text : {vimo_read.out, tool_read.out, mcp_read.text}) {
      EXPECT_TRUE(text.ends_with("after") || text.ends_with("after\n")) << "tail " << n << ": " << text.substr(0, 300);
      EXPECT_EQ(text.find('Q'), std::string::npos) << "tail " << n << ": " << text.substr(0, 300);
    }
  }
  EXPECT_EQ(mcp.close_input(), 0);
}

}  // namespace
}  // namespace vimo::mcp
