// Agent definitions: only two front-matter keys matter, and only whitelisted values pass.
#include "workflows/agent_definition.hpp"

#include <map>
#include <optional>

#include "vimo/error.hpp"
#include "vimo/io.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon::workflows {

namespace {

// The views point into `text`, so they last only as long as it does. There is always at least one
// line: empty text gives one empty line, and text that ends in '\n' gives an empty last one.
// "a\r\nb" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// The order matters: the comment goes first, then the blanks, so that the quotes stand at the ends
// when they are stripped. ` "high" # note` becomes `"high"`, then `high`. A '#' with no space
// before it stays in the value.
std::string_view front_matter_value(std::string_view raw) {
  if (const size_t comment = raw.find(" #"); comment != std::string_view::npos) raw = raw.substr(0, comment);
  std::string_view value = text::trim(raw);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return value;
}

// The keys of the front matter, a later line replacing an earlier one.
std::map<std::string, std::string> front_matter(std::string_view definition) {
  std::map<std::string, std::string> keys;
  const auto lines = split_lines(definition);
  // The opening marker must be the very first line; a definition that starts with anything else,
  // even a blank line, has no keys.
  if (lines.empty() || text::trim(lines.front()) != "---") return keys;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = text::trim(lines[i]);
    // With no closing marker, the lines are read as keys to the end of the text.
    if (line == "---") break;
    // Split at the first colon, so a value may hold colons itself; a line without one is skipped.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    keys[std::string(text::trim(line.substr(0, colon)))] = std::string(front_matter_value(line.substr(colon + 1)));
  }
  return keys;
}

// Matched whole, whatever its ASCII case: "Mini" gives "gpt-5.4-mini", while an unlisted name
// gives nullopt and so no flag.
std::optional<std::string> model_name(std::string_view value) {
  static const std::map<std::string, std::string, std::less<>> kModels{
      {"5.5", "gpt-5.5"},           {"gpt-5.5", "gpt-5.5"},
      {"5.4", "gpt-5.4"},           {"gpt-5.4", "gpt-5.4"},
      {"5.2", "gpt-5.2"},           {"gpt-5.2", "gpt-5.2"},
      {"mini", "gpt-5.4-mini"},     {"5.4-mini", "gpt-5.4-mini"},
      {"gpt-5.4-mini", "gpt-5.4-mini"}, {"codex", "gpt-5.3-codex"},
      {"5.3-codex", "gpt-5.3-codex"}, {"gpt-5.3-codex", "gpt-5.3-codex"},
  };
  const auto it = kModels.find(text::ascii_lower(text::trim(value)));
  if (it == kModels.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> effort_name(std::string_view value) {
  static const std::map<std::string, std::string, std::less<>> kEfforts{
      {"low", "low"}, {"medium", "medium"}, {"high", "high"}, {"xhigh", "xhigh"}, {"max", "xhigh"}};
  const auto it = kEfforts.find(text::ascii_lower(text::trim(value)));
  if (it == kEfforts.end()) return std::nullopt;
  return it->second;
}

// An agent name from a phase file must not steer the lookup out of the agents directory.
bool is_plain_file_name(std::string_view name) {
  // Without a '/' the name stays one path component, and a NUL would end the path early at the
  // system call, before the ".md".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// Each setting is a pair of arguments, the model's first. "model: mini" with "effort: max" gives
// -c, model="gpt-5.4-mini", -c, model_reasoning_effort="xhigh".
std::vector<std::string> front_matter_flags(std::string_view definition) {
  const auto keys = front_matter(definition);
  std::vector<std::string> flags;
  if (const auto model = keys.find("model"); model != keys.end()) {
    if (const auto name = model_name(model->second)) {
      flags.push_back("-c");
      // The quotes need no escaping: the name is a value from the table, not the definition's own
      // text.
      flags.push_back("model=\"" + *name + "\"");
    }
  }
  if (const auto effort = keys.find("effort"); effort != keys.end()) {
    if (const auto name = effort_name(effort->second)) {
      flags.push_back("-c");
      flags.push_back("model_reasoning_effort=\"" + *name + "\"");
    }
  }
  return flags;
}

// A refused name, an unreadable definition and one with no accepted values all give the same empty
// list, so a caller cannot tell them apart.
std::vector<std::string> agent_flags(const std::filesystem::path& project_root, std::string_view agent_name) {
  if (!is_plain_file_name(agent_name)) return {};
  const auto path = project_root / ".codex" / "agents" / (std::string(agent_name) + ".md");
  try {
    const std::string definition = io::read_file(path);
    if (!text::is_valid_utf8(definition)) return {};  // read as text, so bad UTF-8 is unreadable
    return front_matter_flags(definition);
  } catch (const Error&) {
    return {};  // a missing or unreadable definition only means no flags
  }
}

}  // namespace vimo::runtime::daemon::workflows
