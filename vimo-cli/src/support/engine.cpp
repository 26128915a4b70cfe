/*
 * Maps the engine name a user typed to its canonical lower-case form or throws an error that says
 * what is accepted. Workflows accept only codex, while sessions also accept shell and raw.
 */
#include "vimo/cli/engine.hpp"

#include "vimo/error.hpp"
#include "vimo/text.hpp"

namespace vimo::cli::engine {

namespace {

constexpr std::string_view kUnsupported = "unsupported AI provider {}; terminal Frelo supports codex";

bool is_unsupported_provider(std::string_view name) { return name == "claude" || name == "cowork"; }

// Fills the one "{}" of a message template with a value in quoted form.
std::string message_with(std::string_view templ, std::string_view value) {
  // The template must contain "{}", since the text around it is cut out by this position.
  const size_t at = templ.find("{}");
  return std::string(templ.substr(0, at)) + text::quoted(value) + std::string(templ.substr(at + 2));
}

}  // namespace

// Blank input means codex, and " Codex " gives "codex". The shell and raw names get their own
// message because they are valid for sessions.
std::string normalize_workflow_engine(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  if (trimmed.empty()) return "codex";
  const std::string name = text::ascii_lower(trimmed);
  if (name == "codex") return name;
  if (name == "shell" || name == "raw")
    throw Error(message_with("{} is a terminal utility session kind, not a workflow AI provider", input));
  if (is_unsupported_provider(name)) throw Error(message_with(kUnsupported, input));
  throw Error(message_with("unknown workflow engine {}; terminal Frelo supports codex", name));
}

// Only a missing value defaults to codex; a blank one is trimmed to the empty name and refused as
// unknown.
std::string normalize_session_engine(std::optional<std::string> input) {
  const std::string given = input ? std::move(*input) : std::string("codex");
  const std::string name = text::ascii_lower(text::trim(given));
  if (name == "codex" || name == "shell" || name == "raw") return name;
  if (is_unsupported_provider(name)) throw Error(message_with(kUnsupported, given));
  throw Error(message_with("unknown session kind {}; expected codex, shell, or raw", name));
}

}  // namespace vimo::cli::engine
