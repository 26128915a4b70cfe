#pragma once
// The two engine-name checks of the client programs. Both are pure: they read no environment
// and keep no state. A refusal is a vimo::Error with one message and no cause, which the
// caller prints with its own prefix. Values inside messages are in the quoted form of
// vimo::text::quoted ("..." with backslash escapes).
#include <optional>
#include <string>
#include <string_view>

namespace vimo::cli::engine {

// The engine of a workflow run (dispatch, eternal, bootstrap): blank or "codex" in any ASCII
// case, with white space around it, gives "codex". "shell"/"raw" are refused as session kinds,
// "claude"/"cowork" as unsupported providers, anything else as an unknown workflow engine.
std::string normalize_workflow_engine(std::string_view input);

// The kind of a new session: "codex", "shell" or "raw" (trimmed, ASCII case folded).
// Absent input means "codex"; an empty or blank text is refused as an unknown session kind;
// "claude"/"cowork" are refused as unsupported providers.
std::string normalize_session_engine(std::optional<std::string> input);

}  // namespace vimo::cli::engine
