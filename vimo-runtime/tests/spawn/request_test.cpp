// Decoding "session.spawn" payloads and the engine check made before it.
#include <gtest/gtest.h>

#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/spawn.hpp"

namespace vimo::runtime::spawn {
namespace {

using json::Value;

SpawnRequest decode_text(std::string_view text) { return decode_spawn_request(json::parse(text)); }

// Returns the decoder's message, or "(decoded)" when decoding succeeds, a text that none of the
// expected errors equals.
std::string decode_error(std::string_view text) {
  try {
    decode_text(text);
  } catch (const Error& e) {
    return e.message();
  }
  return "(decoded)";
}

// Runs check_engine alone, without decoding afterwards, so "(passed)" says nothing about whether
// the payload would decode.
std::string engine_error(std::string_view text) {
  try {
    check_engine(json::parse(text));
  } catch (const Error& e) {
    return e.message();
  }
  return "(passed)";
}

TEST(SessionKind, NamesAndEngineText) {
  EXPECT_EQ(wire_name(SessionKind::Raw), "raw");
  EXPECT_EQ(display_name(SessionKind::Shell), "Shell");
  EXPECT_EQ(engine_text(SessionKind::Codex), "codex");
  EXPECT_EQ(engine_text(SessionKind::Raw), "raw");
}

TEST(SpawnRequestDecode, EmptyObjectTakesEveryDefault) {
  // No member is required, not even engine, which falls back to shell. A request like this decodes
  // but would be refused by plan_spawn for lack of a command or prompt.
  const SpawnRequest q = decode_text("{}");
  EXPECT_EQ(q.engine, SessionKind::Shell);
  EXPECT_FALSE(q.prompt || q.command || q.title || q.cwd || q.project_id || q.project_root || q.agent_name ||
               q.team_name);
  EXPECT_TRUE(q.args.empty() && q.env.empty() && q.flags.empty());
  EXPECT_EQ(q.cols, 120);
  EXPECT_EQ(q.rows, 36);
}

TEST(SpawnRequestDecode, FullObject) {
  // The last two members must be ignored: "Engine" differs in case from the real key, and its 5
  // would be an error if it were matched.
  const SpawnRequest q = decode_text(R"({
    "engine": "codex", "prompt": "  fix it ", "command": "", "args": ["a", "b"], "title": "T",
    "cwd": "/w", "project_id": "p1", "project_root": "/r", "env": [["A", "1"], ["A", "2"], ["B", ""]],
    "flags": ["--model", "m"], "agent_name": "worker", "team_name": "blue", "cols": 0, "rows": 65535,
    "Engine": 5, "unknown": {"x": [1]}
  })");
  EXPECT_EQ(q.engine, SessionKind::Codex);
  EXPECT_EQ(q.prompt, "  fix it ");  // untrimmed
  EXPECT_EQ(q.command, "");          // empty is present
  EXPECT_EQ(q.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(q.title, "T");
  EXPECT_EQ(q.cwd, "/w");
  EXPECT_EQ(q.project_id, "p1");
  EXPECT_EQ(q.project_root, "/r");
  // Repeated names survive decoding, in order; no later entry replaces an earlier one.
  EXPECT_EQ(q.env, (EnvPairs{{"A", "1"}, {"A", "2"}, {"B", ""}}));
  EXPECT_EQ(q.flags, (std::vector<std::string>{"--model", "m"}));
  EXPECT_EQ(q.agent_name, "worker");
  EXPECT_EQ(q.team_name, "blue");
  // The decoder takes the full range of uint16_t. Limits on the size are applied later by
  // plan_spawn, which would turn 0 columns into 20 and 65535 rows into 120.
  EXPECT_EQ(q.cols, 0);
  EXPECT_EQ(q.rows, 65535);
}

TEST(SpawnRequestDecode, NullOptionalTextIsAbsent) {
  // Null means absent for optional text only. The error table below shows null refused for args,
  // cols and engine.
  const SpawnRequest q = decode_text(R"({"prompt": null, "title": null, "team_name": null})");
  EXPECT_FALSE(q.prompt);
  EXPECT_FALSE(q.title);
  EXPECT_FALSE(q.team_name);
}

TEST(SpawnRequestDecode, EngineAsOneKeyObject) {
  // The single key names the kind and its value must be null; {"raw": 1} is refused in the error
  // table.
  EXPECT_EQ(decode_text(R"({"engine": {"raw": null}})").engine, SessionKind::Raw);
}

TEST(SpawnRequestDecode, ArrayForm) {
  // Values are matched by position: engine, prompt, command, args, title and cwd come first, with
  // env ninth, flags tenth and team_name twelfth. The array may stop after twelve elements, and
  // then cols and rows take their defaults.
  const SpawnRequest twelve = decode_text(
      R"(["raw", null, "/bin/ls", ["-l"], null, "/tmp", null, null, [["K", "V"]], [], null, "team"])");
  EXPECT_EQ(twelve.engine, SessionKind::Raw);
  EXPECT_EQ(twelve.command, "/bin/ls");
  EXPECT_EQ(twelve.args, std::vector<std::string>{"-l"});
  EXPECT_EQ(twelve.cwd, "/tmp");
  EXPECT_EQ(twelve.env, (EnvPairs{{"K", "V"}}));
  EXPECT_EQ(twelve.team_name, "team");
  EXPECT_EQ(twelve.cols, 120);
  EXPECT_EQ(twelve.rows, 36);

  // With all fourteen elements, the last two are cols and rows.
  const SpawnRequest fourteen =
      decode_text(R"(["shell", "p", null, [], null, null, null, null, [], [], null, null, 80, 24])");
  EXPECT_EQ(fourteen.cols, 80);
  EXPECT_EQ(fourteen.rows, 24);
}

// A payload and the exact message it must produce. The text is compared whole, so a change of
// wording counts as a failure.
struct DecodeErrorCase {
  const char* payload;
  const char* message;
};

TEST(SpawnRequestDecode, ErrorsCarryTheDecoderText) {
  // Engine names are matched exactly, without trimming or change of case. Numbers of the wrong
  // kind, such as 80.5, are an invalid type, while integers outside 0 to 65535 are an invalid
  // value. In array form 11 elements are too few even though the message asks for 14, since only
  // the last two may be left out. Sixteen are too many, and a null engine gets no default there.
  const DecodeErrorCase cases[] = {
      {R"({"engine": "Codex"})", "unknown variant `Codex`, expected one of `raw`, `shell`, `codex`"},
      {R"({"engine": " codex"})",
       "unknown variant ` codex`, expected one of `raw`, `shell`, `codex`"},
      {R"({"engine": {"bash": null}})",
       "unknown variant `bash`, expected one of `raw`, `shell`, `codex`"},
      {R"({"engine": null})", "invalid type: null, expected string or map"},
      {R"({"engine": 3})", "invalid type: integer `3`, expected string or map"},
      {R"({"engine": {}})", "invalid value: map, expected map with a single key"},
      {R"({"engine": {"raw": null, "shell": null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"engine": {"raw": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"prompt": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"args": null})", "invalid type: null, expected a sequence"},
      {R"({"args": "ls"})", "invalid type: string \"ls\", expected a sequence"},
      {R"({"flags": [1]})", "invalid type: integer `1`, expected a string"},
      {R"({"env": {"A": "1"}})", "invalid type: map, expected a sequence"},
      {R"({"env": [["A"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"env": [["A", "1", "2"]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"env": ["A=1"]})", "invalid type: string \"A=1\", expected a tuple of size 2"},
      {R"({"env": [["A", 1]]})", "invalid type: integer `1`, expected a string"},
      {R"({"cols": null})", "invalid type: null, expected u16"},
      {R"({"cols": 80.5})", "invalid type: floating point `80.5`, expected u16"},
      {R"({"rows": -1})", "invalid value: integer `-1`, expected u16"},
      {R"({"rows": 65536})", "invalid value: integer `65536`, expected u16"},
      {"null", "invalid type: null, expected struct SpawnRequest"},
      {R"("shell")", "invalid type: string \"shell\", expected struct SpawnRequest"},
      {R"(["shell", null, "ls"])", "invalid length 3, expected struct SpawnRequest with 14 elements"},
      {R"(["shell", null, null, [], null, null, null, null, [], [], null])",
       "invalid length 11, expected struct SpawnRequest with 14 elements"},
      {R"([null, null, null, [], null, null, null, null, [], [], null, null])",
       "invalid type: null, expected string or map"},
      {R"(["shell", null, "ls", [], null, null, null, null, [], [], null, null, 80, 24, true, 1])",
       "invalid length 16, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.payload), c.message) << c.payload;
}

TEST(CheckEngine, PassesKindsAfterTrimAndLowerCase) {
  // The check trims and lowers case only for its own comparison, so " Codex " passes here although
  // the decoder refuses that spelling. An engine that is absent or not a string, and a payload
  // that is not an object, also pass; the decoder then judges them, and refuses 5 and null with
  // its own messages.
  for (const char* payload : {R"({"engine": "codex"})", R"({"engine": " Codex "})", R"({"engine": "SHELL"})",
                              R"({"engine": "raw"})", R"({})", R"({"engine": 5})", R"({"engine": null})",
                              R"(["claude"])", "null"})
    EXPECT_EQ(engine_error(payload), "(passed)") << payload;
}

TEST(CheckEngine, RefusesOtherProvidersAndUnknownKinds) {
  // Known provider names get a message of their own, apart from unknown kinds. They are recognised
  // after trimming and lowering case, but the message quotes the text as it was sent, capital and
  // trailing space included.
  EXPECT_EQ(engine_error(R"({"engine": "claude"})"), "unsupported AI provider \"claude\"; terminal Frelo supports codex");
  EXPECT_EQ(engine_error(R"({"engine": "Claude "})"),
            "unsupported AI provider \"Claude \"; terminal Frelo supports codex");
  EXPECT_EQ(engine_error(R"({"engine": "cowork"})"), "unsupported AI provider \"cowork\"; terminal Frelo supports codex");
  // Here the message quotes the normalised text instead, so "  BASH " is reported as "bash". An
  // empty engine string is an unknown kind and does not fall back to shell as an absent one does.
  EXPECT_EQ(engine_error(R"({"engine": "  BASH "})"), "unknown session kind \"bash\"; expected codex, shell, or raw");
  EXPECT_EQ(engine_error(R"({"engine": ""})"), "unknown session kind \"\"; expected codex, shell, or raw");
  // A quote inside the name is escaped with a backslash, so the quoted part of the message stays
  // unambiguous.
  EXPECT_EQ(engine_error(R"({"engine": "a\"b"})"), "unknown session kind \"a\\\"b\"; expected codex, shell, or raw");
}

}  // namespace
}  // namespace vimo::runtime::spawn
