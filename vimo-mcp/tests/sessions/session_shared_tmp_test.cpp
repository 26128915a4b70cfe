// vimo-mcp at the desktop application's own tree, /tmp/vimo-ipc, in file mode. The test makes
// the tree itself (and skips when one is already there), and removes it afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "vimo/mcp/testing/mcp_process.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace vimo::mcp {
namespace {

namespace fs = std::filesystem;
using json::Value;

// The path is spelled out again in the skip message and in the expected inbox error below, so a
// change here must be made there too.
const fs::path kTree = "/tmp/vimo-ipc";

class OwnedTree {
 public:
  // symlink_status does not follow links, so even a dangling link counts as a tree already there.
  // mkdir has the last word: it fails if the path appeared after the check, and created_ then
  // stays false.
  OwnedTree() { created_ = !fs::exists(fs::symlink_status(kTree)) && ::mkdir(kTree.c_str(), 0700) == 0; }
  // Removes the tree only if this object made it. The error_code overload keeps a failed removal
  // from throwing out of the destructor.
  ~OwnedTree() {
    std::error_code ec;
    if (created_) fs::remove_all(kTree, ec);
  }
  bool created() const { return created_; }

 private:
  bool created_ = false;
};

TEST(SessionSharedTmpTest, TheServerUsesTheApplicationsTree) {
  // Declared before the server process, so it is destroyed after it.
  OwnedTree tree;
  if (!tree.created()) GTEST_SKIP() << "/tmp/vimo-ipc exists already; it is not this test's to use";
  vimo::testing::TempDir root("vmss");
  testing::McpProcess mcp(testing::mcp_env(root.path()));
  EXPECT_EQ(mcp.call_tool("vimo_list").text, "No active Vimo sessions found.");

  const std::string id = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next call. The same server process answered with no sessions a moment ago and must now see the
  // entry.
  std::ofstream(kTree / "registry.json")
      << R"([{"sessionID":")" + id + R"(","name":"a","engine":"codex","gridLabel":"[1, 1]","status":"running"}])";
  EXPECT_EQ(mcp.call_tool("vimo_list").text,
            "Grid   | Engine | Status  | Project | Team | Agent | Name | ID      \n"
            "------ | ------ | ------- | ------- | ---- | ----- | ---- | --------\n"
            "[1, 1] | codex  | running | -       | -    | -     | a    | 6f1c2d3e");

  // The name resolves, but sending does not create a missing inbox: it fails and names the
  // directory.
  auto r = mcp.call_tool("vimo_send", {{"target", "a"}, {"message", "hi"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "a2a-inbox not present at /tmp/vimo-ipc/a2a-inbox; is Vimo running?");
  fs::create_directories(kTree / "a2a-inbox");
  r = mcp.call_tool("vimo_send", {{"target", "[1, 1]"}, {"message", "hi"}});
  EXPECT_FALSE(r.is_error) << r.text;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(kTree / "a2a-inbox")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  // The message id in the reply is the first eight characters of the inbox file's name.
  EXPECT_EQ(r.text, "Message sent to [1, 1] \"a\" (msg: " + files[0].filename().string().substr(0, 8) + ")");

  fs::create_directories(kTree / "sessions" / id);
  std::ofstream(kTree / "sessions" / id / "log") << "\x1b[32mone\x1b[0m\ntwo\n";
  EXPECT_EQ(mcp.call_tool("vimo_read", {{"target", id}, {"tail", 2}}).text, "one\ntwo\n");

  // The last lines of a log too long for one answer keep their newest end.
  const std::string long_line(9 * 1024 * 1024, 'x');
  // Three lines, 9437200 bytes in all. A tail of 3 covers every line, so only the size limit can
  // shorten the answer, and it has to cut from the front.
  std::ofstream(kTree / "sessions" / id / "log", std::ios::trunc) << "old\n" << long_line << "\nnewest line";
  r = mcp.call_tool("vimo_read", {{"target", id}, {"tail", 3}});
  EXPECT_FALSE(r.is_error);
  EXPECT_TRUE(r.text.starts_with("[cut: ")) << r.text.substr(0, 60);
  EXPECT_TRUE(r.text.ends_with("x\nnewest line")) << r.text.substr(r.text.size() - 60);
  // Without a tail the whole log is the answer, cut at its end.
  r = mcp.call_tool("vimo_read", {{"target", id}});
  EXPECT_TRUE(r.text.starts_with("old\nxxx")) << r.text.substr(0, 60);
  EXPECT_TRUE(r.text.ends_with(" more bytes left out]")) << r.text.substr(r.text.size() - 60);
  EXPECT_EQ(mcp.close_input(), 0);
}

}  // namespace
}  // namespace vimo::mcp
