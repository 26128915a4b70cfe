#pragma once
// Spawn planning: from a "session.spawn" payload to the exact program, arguments, directory,
// title and terminal size of a session. Pure: runs no process, touches no file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vimo/json.hpp"

namespace vimo::runtime::spawn {

enum class SessionKind { Raw, Shell, Codex };

// "raw", "shell", "codex": the payload's spelling.
std::string_view wire_name(SessionKind kind);
// "Raw", "Shell", "Codex".
std::string_view display_name(SessionKind kind);
// The display name with ASCII letters lower-cased: the session's `engine` column and VIMO_ENGINE.
std::string engine_text(SessionKind kind);

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr uint16_t kDefaultCols = 120;
inline constexpr uint16_t kDefaultRows = 36;

struct SpawnRequest {
  SessionKind engine = SessionKind::Shell;
  std::optional<std::string> prompt;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> title;
  std::optional<std::string> cwd;
  std::optional<std::string> project_id;
  std::optional<std::string> project_root;
  EnvPairs env;
  std::vector<std::string> flags;
  std::optional<std::string> agent_name;
  std::optional<std::string> team_name;
  uint16_t cols = kDefaultCols;
  uint16_t rows = kDefaultRows;
};

// Decodes a payload (object form, or the positional array form). Throws vimo::Error carrying the
// record decoder's message unchanged, e.g. "unknown variant `Codex`, expected one of `raw`, `shell`, `codex`".
SpawnRequest decode_spawn_request(const json::Value& payload);

// The engine check "session.spawn" makes before decoding. Applies only when the payload is an
// object whose `engine` is a string; throws vimo::Error for a refused engine name.
void check_engine(const json::Value& payload);

struct SpawnPlan {
  std::string title;
  std::string program;
  std::vector<std::string> args;
  EnvPairs env;
  std::optional<std::string> cwd;
  std::optional<std::string> project_id;
  std::optional<std::string> project_root;
  std::optional<std::string> agent_name;
  std::optional<std::string> team_name;
  uint16_t cols = kDefaultCols;
  uint16_t rows = kDefaultRows;
  SessionKind kind = SessionKind::Shell;
};

inline constexpr uint16_t kMinCols = 20;
inline constexpr uint16_t kMaxCols = 400;
inline constexpr uint16_t kMinRows = 5;
inline constexpr uint16_t kMaxRows = 120;

// Throws vimo::Error: "raw spawn requires command", "shell spawn requires command or prompt",
// "codex spawn requires prompt", or a NUL-byte refusal (a NUL would silently cut an exec argument).
SpawnPlan plan_spawn(SpawnRequest request);

// Drops the flag pairs that set an option to "auto" ("--x auto", "-c k=auto", "-c k=\"auto\"").
std::vector<std::string> sanitize_flags(std::vector<std::string> flags);

// One word for `zsh -c`: single quotes, with each ' written as '\''.
std::string shell_quote(std::string_view text);

// The session title: the explicit `title`, else the prompt's first line, else the command (a
// raw one followed by its arguments, one blank before each), else "Vimo session".
std::string plan_title(const SpawnRequest& request);

}  // namespace vimo::runtime::spawn
