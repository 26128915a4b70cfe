// Agent spawn payloads, and that they decode and plan as the codex session they describe.
#include <gtest/gtest.h>

#include "agent_payloads.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/spawn.hpp"

namespace vimo::runtime::daemon {
namespace {


// The whole payload is compared as text, so an added or dropped member fails here too. With no
// project root, both cwd and project_root are null, and the prompt goes unchanged into command as
// well as prompt.
TEST(AgentSpawnRequest, WithoutProjectHasNullRootAndEmptyLists) {
  const json::Value payload = agent_spawn_request("codex", "  plan it\n", "eternal architect X", std::nullopt,
                                           std::nullopt, "eternal-architect");
  EXPECT_EQ(vimo::json::compact(payload),
            R"({"agent_name":"eternal-architect","command":"  plan it\n","cwd":null,"engine":"codex","env":[],)"
            R"("flags":[],"project_id":null,"project_root":null,"prompt":"  plan it\n","title":"eternal architect X"})");
}

TEST(AgentSpawnRequest, RootWithoutIdAndExtraPairsAndFlags) {
  const json::Value payload = agent_spawn_request_with("codex", "p", "t", std::nullopt, std::string("/work/p"), "reviewer",
                                                {{"VIMO_DISPATCH_RUN_ID", "r1"}, {"A", ""}},
                                                {"--model", "gpt-5.4", "-c", "model_reasoning_effort=auto"});
  // Ten members are sent: args, team_name, cols and rows are not among them, so the plan below
  // gets its 120 by 36 size from the decoder's defaults.
  EXPECT_EQ(payload.size(), 10u);
  EXPECT_EQ(payload["cwd"], "/work/p");
  EXPECT_EQ(payload["project_root"], "/work/p");
  EXPECT_TRUE(payload["project_id"].is_null());
  EXPECT_EQ(payload["env"], json::parse(R"([["VIMO_DISPATCH_RUN_ID","r1"],["A",""]])"));
  EXPECT_EQ(payload["command"], payload["prompt"]);

  // What "session.spawn" makes of it.
  spawn::check_engine(payload);
  const spawn::SpawnPlan plan = spawn::plan_spawn(spawn::decode_spawn_request(payload));
  EXPECT_EQ(plan.kind, spawn::SessionKind::Codex);
  EXPECT_EQ(plan.title, "t");
  EXPECT_EQ(plan.cwd, "/work/p");
  // The "-c model_reasoning_effort=auto" pair is gone while the model pair stays. What is left
  // becomes one quoted script, passed as the third shell argument.
  EXPECT_EQ(plan.args, (std::vector<std::string>{"-l", "-c", "codex '--model' 'gpt-5.4' 'p'"}));
  // Pairs keep their order, and an empty value is kept as a pair, not dropped.
  EXPECT_EQ(plan.env, (spawn::EnvPairs{{"VIMO_DISPATCH_RUN_ID", "r1"}, {"A", ""}}));
  EXPECT_EQ(plan.agent_name, "reviewer");
  EXPECT_FALSE(plan.team_name);
  EXPECT_EQ(plan.cols, 120);
  EXPECT_EQ(plan.rows, 36);
}

TEST(SpawnedSessionId, OnlyAStringIdCounts) {
  EXPECT_EQ(spawned_session_id(json::parse(R"({"session":{"id":"abc","title":"t"}})")), "abc");
  // Each shape yields an empty optional and no exception: an id that is not a string, no id, a
  // session that is not an object, no session at all, a null reply, and an id outside "session".
  for (const char* data : {R"({"session":{"id":5}})", R"({"session":{}})", R"({"session":"abc"})", R"({})", "null",
                           R"({"id":"abc"})"})
    EXPECT_FALSE(spawned_session_id(json::parse(data))) << data;
}

}  // namespace
}  // namespace vimo::runtime::daemon
