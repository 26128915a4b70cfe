// The announced catalogue against a reviewed golden line, and the tool table against it.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "vimo/mcp/catalogue.hpp"
#include "vimo/mcp/testing/mcp_process.hpp"
#include "vimo/mcp/tools.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace vimo::mcp {
namespace {

std::string golden(const std::string& name) {
  std::ifstream in(std::string(VIMO_MCP_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CatalogueTest, ListingMatchesTheGoldenLineEveryTime) {
  vimo::testing::TempDir root("vmcp");
  const std::string expected = golden("tools-list.jsonl");
  ASSERT_FALSE(expected.empty());
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n";
  const auto r = testing::run_mcp(list + list, testing::mcp_env(root.path()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected + expected);
}

TEST(CatalogueTest, TwelveToolsInOrder) {
  const std::vector<std::string_view> expected = {
      "vimo_list",       "vimo_send",       "vimo_notify",      "vimo_events_query",
      "vimo_read",       "vimo_broadcast",  "vimo_config_get",  "vimo_config_set",
      "vimo_config_list", "vimo_memory_read", "vimo_memory_append", "vimo_memory_search"};
  EXPECT_EQ(catalogued_tool_names(), expected);
  const json::Value tools = tool_definitions();
  ASSERT_EQ(tools.size(), expected.size());
  for (size_t i = 0; i < tools.size(); ++i) EXPECT_EQ(tools[i]["name"], std::string(expected[i]));
}

// Every registered handler answers a catalogued name, once; a catalogued tool without its
// body yet fails with a text naming it, never with a made-up success.
TEST(CatalogueTest, TheToolTableServesOnlyCataloguedNames) {
  std::set<std::string_view> seen;
  for (const auto name : registered_tool_names()) {
    EXPECT_TRUE(is_catalogued(name)) << name;
    EXPECT_TRUE(seen.insert(name).second) << "registered twice: " << name;
  }
  for (const auto name : catalogued_tool_names()) {
    if (find_tool(name)) continue;
    const ToolResult r = call_tool(name, json::Value::object());
    EXPECT_TRUE(r.is_error) << name;
    EXPECT_EQ(r.text, "tool not available in this build: " + std::string(name));
  }
}

}  // namespace
}  // namespace vimo::mcp
