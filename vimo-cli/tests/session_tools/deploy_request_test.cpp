// The two forms of a deploy request: the "session.spawn" payload and the spawn-request file.
#include "session_tools/deploy_request.hpp"

#include <gtest/gtest.h>

#include "vimo/json.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace {

using namespace vimo::cli::session_tools;

// The two extremes: here every optional field is set, while kBare has just a prompt and an engine.
const DeployRequest kFull{"fix the \"build\"\nthen test", "reviewer", "red", "vimo", "shell", "/w/p", "sess-1"};
const DeployRequest kBare{"hello", std::nullopt, std::nullopt, std::nullopt, "codex", std::nullopt, std::nullopt};

TEST(DeployRequest, SpawnPayload) {
  // One field may fill several keys: the prompt is both "command" and "prompt", "/w/p" both "cwd"
  // and "project_root", and "vimo" both "project_id" and VIMO_PROJECT_NAME. The agent name also
  // serves as the title.
  EXPECT_EQ(vimo::json::compact(spawn_payload(kFull)),
            R"({"agent_name":"reviewer","command":"fix the \"build\"\nthen test","cwd":"/w/p","engine":"shell",)"
            R"("env":[["VIMO_PROJECT_NAME","vimo"],["VIMO_TEAM_NAME","red"],["VIMO_REQUESTED_BY","sess-1"],)"
            R"(["VIMO_AGENT_NAME","reviewer"]],"project_id":"vimo","project_root":"/w/p",)"
            R"("prompt":"fix the \"build\"\nthen test","team_name":"red","title":"reviewer"})");
  // Absent fields stay in the payload as null but add no environment pair. Without an agent the
  // title is the prompt, here "hello".
  EXPECT_EQ(vimo::json::compact(spawn_payload(kBare)),
            R"({"agent_name":null,"command":"hello","cwd":null,"engine":"codex","env":[],"project_id":null,)"
            R"("project_root":null,"prompt":"hello","team_name":null,"title":"hello"})");
  // An empty string counts as given: the title becomes "" and does not fall back to "hello", and
  // both variables are passed with empty values.
  DeployRequest empty_agent = kBare;
  empty_agent.agent = "";
  empty_agent.team = "";
  EXPECT_EQ(spawn_payload(empty_agent)["title"], "");
  EXPECT_EQ(vimo::json::compact(spawn_payload(empty_agent)["env"]), R"([["VIMO_TEAM_NAME",""],["VIMO_AGENT_NAME",""]])");
}

TEST(DeployRequest, SpawnEnvelopeText) {
  const std::string id = "0b7e8f52-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_EQ(vimo::json::pretty(spawn_envelope(kFull, id, "2026-12-15T22:30:05Z")),
            "{\n"
            "  \"agentName\": \"reviewer\",\n"
            "  \"engine\": \"shell\",\n"
            "  \"id\": \"0b7e8f52-1c3d-4e5f-8a9b-0c1d2e3f4a5b\",\n"
            "  \"projectName\": \"vimo\",\n"
            "  \"projectRoot\": \"/w/p\",\n"
            "  \"prompt\": \"fix the \\\"build\\\"\\nthen test\",\n"
            "  \"requestedBy\": \"sess-1\",\n"
            "  \"status\": \"pending\",\n"
            "  \"teamName\": \"red\",\n"
            "  \"timestamp\": \"2026-12-15T22:30:05Z\"\n"
            "}");
  // The envelope has the same ten keys whether or not the optional fields are set; absent ones are
  // null.
  const auto bare = spawn_envelope(kBare, id, "t");
  for (const char* key : {"agentName", "projectName", "projectRoot", "requestedBy", "teamName"}) {
    EXPECT_TRUE(bare.at(key).is_null()) << key;
  }
  EXPECT_EQ(bare.size(), 10u);
}

TEST(DeployRequest, EnvironmentReading) {
  vimo::testing::ScopedEnv env;
  env.set("VIMO_T_EMPTY", "");
  env.set("VIMO_T_SPACED", "  a b ");
  // The byte 0xff cannot occur in UTF-8, and such a value reads like an unset variable. Empty and
  // space-padded values come back unchanged.
  env.set("VIMO_T_BAD", "a\xff");
  env.unset("VIMO_T_UNSET");
  EXPECT_EQ(env_text("VIMO_T_EMPTY"), "");
  EXPECT_EQ(env_text("VIMO_T_SPACED"), "  a b ");
  EXPECT_EQ(env_text("VIMO_T_BAD"), std::nullopt);
  EXPECT_EQ(env_text("VIMO_T_UNSET"), std::nullopt);
}

}  // namespace
