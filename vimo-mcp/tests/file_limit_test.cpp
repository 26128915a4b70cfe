// The server under a file-size limit: a write past it is that call's failure, the server goes
// on answering, and what was written before is all still there, with no temporary file left.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "vimo/error.hpp"
#include "vimo/mcp/testing/mcp_process.hpp"
#include "vimo/testing/scoped_env.hpp"
#include "vimo/testing/small_disk.hpp"

namespace vimo::mcp {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::McpProcess;

// Runs a table of writing tools, one server process per row, with a 64 KiB file-size limit passed
// in. A row makes two short writes, then one of 128 KiB that must fail, then reads back through
// the same server to find the short ones. The rows share one temporary root but write to different
// directories. The file-mode send row also needs a fixed tree in /tmp, which a guard object makes
// before the first server starts and removes when the test ends.
constexpr rlim_t kLimit = 64 * 1024;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A directory that cannot be opened gives an empty list instead of an exception, because the error
// code is taken and dropped.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

const fs::path kIpcTree = "/tmp/vimo-ipc";

// The desktop application's tree for file-mode vimo_send: made here and removed afterwards,
// unless one is there already (then it is not this test's to use).
class OwnedIpcTree {
 public:
  OwnedIpcTree() {
    // symlink_status does not follow links, so even a dangling link counts as existing. Ownership
    // rests on mkdir succeeding: if another process makes the directory in between, created_ stays
    // false and nothing is touched.
    created_ = !fs::exists(fs::symlink_status(kIpcTree)) && ::mkdir(kIpcTree.c_str(), 0700) == 0;
    if (!created_) return;
    fs::create_directories(kIpcTree / "a2a-inbox");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a server can read it. The grid label "[1, 1]" is the target the send row uses.
    std::ofstream(kIpcTree / "registry.json")
        << R"([{"sessionID":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","name":"a","engine":"codex","gridLabel":"[1, 1]","status":"running"}])";
  }
  ~OwnedIpcTree() {
    std::error_code ec;
    // The error code keeps a failed removal from throwing out of the destructor.
    if (created_) fs::remove_all(kIpcTree, ec);
  }
  bool created() const { return created_; }

 private:
  bool created_ = false;
};

TEST(FileLimitTest, AWritePastTheLimitFailsThatCallAlone) {
  vimo::testing::TempDir root("vmfl");
  const fs::path storage = root.path() / "storage";
  OwnedIpcTree ipc;
  // 131072 bytes: past the limit in a single write, however little the file held before.
  const std::string big(2 * kLimit, 'x');
  struct Writer {
    const char* name;
    bool needs_ipc_tree;
    std::function<McpProcess::ToolCall(McpProcess&, const std::string& text)> write;
    std::function<std::string(McpProcess&)> read;  // what must still hold every earlier write
    std::vector<std::string> earlier;
    fs::path dir;  // where no temporary file may stay
  };
  // Texts over 100 bytes get the short title or key "big", so the oversized part sits in the body
  // or value alone.
  const std::vector<Writer> writers = {
      {"vimo_memory_append", false,
       [](McpProcess& m, const std::string& text) { return m.call_tool("vimo_memory_append", {{"scope", "user"}, {"text", text}}); },
       [](McpProcess& m) { return m.call_tool("vimo_memory_read", {{"scope", "user"}}).text; },
       {"first note", "second note"}, storage / "memory"},
      {"vimo_notify", false,
       [](McpProcess& m, const std::string& text) { return m.call_tool("vimo_notify", {{"title", text.size() > 100 ? "big" : text}, {"body", text}}); },
       [](McpProcess& m) { return m.call_tool("vimo_events_query", {{"limit", 500}}).text; },
       {"first event", "second event"}, storage / "events"},
      {"vimo_config_set", false,
       [](McpProcess& m, const std::string& text) {
         return m.call_tool("vimo_config_set", {{"scope", "global"}, {"key", text.size() > 100 ? "big" : text}, {"value", text}});
       },
       [](McpProcess& m) { return m.call_tool("vimo_config_list", {{"scope", "global"}}).text; },
       {"first_key", "second_key"}, storage / "settings"},
      {"file-mode vimo_send", true,
       [](McpProcess& m, const std::string& text) { return m.call_tool("vimo_send", {{"target", "[1, 1]"}, {"message", text}}); },
       [](McpProcess& m) {
         // Message bodies are read straight from the inbox files; the vimo_list call is there so
         // that the server has to answer again.
         std::string all = m.call_tool("vimo_list").text;
         for (const std::string& name : names_in(kIpcTree / "a2a-inbox")) all += read_file(kIpcTree / "a2a-inbox" / name);
         return all;
       },
       {"first message", "second message"}, kIpcTree / "a2a-inbox"},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    // A tree that was there before is a reported failure, not a silent skip.
    if (w.needs_ipc_tree && !ipc.created()) {
      ADD_FAILURE() << kIpcTree << " exists already; it is not this test's to use";
      continue;
    }
    McpProcess server(testing::mcp_env(root.path()), {}, [] { vimo::testing::limit_program_file_size(kLimit); });
    for (const std::string& line : w.earlier) {
      const auto r = w.write(server, line);
      EXPECT_FALSE(r.is_error) << r.text;
    }
    const auto failed = w.write(server, big);
    EXPECT_TRUE(failed.is_error);
    // By default the system kills a process that writes past its file-size limit with SIGXFSZ;
    // EFBIG in the text shows that the write returned an error instead.
    EXPECT_TRUE(failed.text.ends_with(Error::os_text(EFBIG))) << failed.text;
    // The next request is answered, and finds every earlier write.
    const std::string after = w.read(server);
    for (const std::string& line : w.earlier) EXPECT_NE(after.find(line), std::string::npos) << line << " in " << after.substr(0, 300);
    for (const std::string& name : names_in(w.dir)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
    EXPECT_EQ(server.close_input(), 0);
    EXPECT_EQ(server.stderr_text(), "");
  }
}

}  // namespace
}  // namespace vimo::mcp
