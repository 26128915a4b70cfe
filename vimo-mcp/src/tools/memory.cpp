// vimo_memory_read, vimo_memory_append, vimo_memory_search: markdown notes of the user and of
// the project, only ever appended to.
#include <dirent.h>

#include <string>
#include <vector>

#include "tools/local_files.hpp"
#include "tools/tools.hpp"
#include "vimo/error.hpp"
#include "vimo/io.hpp"
#include "vimo/text.hpp"

namespace vimo::mcp::tools {

namespace fs = std::filesystem;

namespace {

// Counted over all files of one search, not per file.
constexpr size_t kMaxHits = 100;

fs::path user_memory_path() { return storage_root() / "memory" / "user.md"; }

// "a.md" and "a.b.md" count; ".md", "a.MD" and "a.markdown" do not.
bool has_md_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "md") == 0;
}

// The notes beside the project file, in the order the directory lists them.
std::vector<fs::path> project_notes() {
  // Having no project, or no notes directory that can be opened, gives an empty list rather than
  // an error, since notes are optional.
  std::vector<fs::path> out;
  const auto project = project_dir_of_cwd();
  if (!project) return out;
  const fs::path dir = *project / ".vimo" / "memory" / "notes";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* entry = ::readdir(d)) {
    // Copied, because the entry belongs to the directory stream and the next readdir may overwrite
    // it.
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && has_md_extension(name)) out.push_back(dir / name);
  }
  ::closedir(d);
  return out;
}

// A tag stays on its one line: a line feed in it could start a line of its own (a forged
// heading, say), and other controls have no place in a tag either.
bool holds_control(std::string_view tag) {
  // next_char moves pos past the character it returns, which is why the loop header has no step of
  // its own.
  for (size_t pos = 0; pos < tag.size();) {
    const char32_t c = text::next_char(tag, pos);
    // Tests decoded characters, not bytes: "É" is stored as C3 89, and its second byte would fall
    // into the 7F to 9F range although the character itself is U+00C9 and allowed.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// Joins the tags as "a, b". Both an absent and an empty list give "", which makes
// vimo_memory_append leave the tag line out. The first tag with a control character throws.
std::string tag_list(const std::optional<std::vector<std::string>>& given) {
  std::string tags;
  if (!given) return tags;
  for (const std::string& t : *given) {
    if (holds_control(t))
      throw Error("vimo_memory_append: a tag cannot hold a line feed or another control character: " + text::quoted(t));
    if (!tags.empty()) tags += ", ";
    tags += t;
  }
  return tags;
}

// Fixes the order in which hits are reported: the user's file, the project's file, then the notes.
// The files need not exist, as vimo_memory_search skips those that do not.
std::vector<fs::path> search_files(const std::string& scope) {
  if (scope != "user" && scope != "project" && scope != "all")
    throw Error("unknown scope: " + scope + " (expected: user | project | all)");
  std::vector<fs::path> files;
  if (scope != "project") files.push_back(user_memory_path());
  if (scope != "user") {
    // Outside a project this adds nothing, so scope "all" still searches the user's notes.
    // memory_path throws in the same situation.
    if (const auto project = project_memory_path()) files.push_back(*project);
    for (auto& note : project_notes()) files.push_back(std::move(note));
  }
  return files;
}

}  // namespace

// Only builds the path from the project directory found; whether the file exists is for the caller
// to check.
std::optional<fs::path> project_memory_path() {
  const auto project = project_dir_of_cwd();
  if (!project) return std::nullopt;
  return *project / ".vimo" / "memory" / "project.md";
}

// Read and append work on one file, so "all" is refused here although search_files takes it.
fs::path memory_path(const std::string& scope) {
  if (scope == "user") return user_memory_path();
  if (scope != "project") throw Error("unknown scope: " + scope + " (expected: user | project)");
  const auto project = project_memory_path();
  if (!project) throw Error(std::string(kNoProjectDir));
  return *project;
}

std::string vimo_memory_read(const json::Value& arguments) {
  const std::string scope = optional_string(arguments, "scope", "vimo_memory_read").value_or("project");
  const fs::path path = memory_path(scope);
  // A scope with no file yet is answered with the path where one would be, not with an error.
  if (has_metadata(path)) return read_utf8_file(path);
  return "(empty \u2014 no " + scope + " memory file yet at " + shown(path) + ")";
}

std::string vimo_memory_append(const json::Value& arguments) {
  const std::string text = required_string(arguments, "text", "vimo_memory_append");
  const std::string scope = optional_string(arguments, "scope", "vimo_memory_append").value_or("project");
  const auto given_tags = optional_strings(arguments, "tags", "vimo_memory_append");
  // A view into `text`, which therefore has to stay alive and unchanged until the block is built.
  const std::string_view note = text::trim(text);
  if (note.empty()) throw Error("refusing to append empty note");
  // The note, the tags and the scope are all checked before create_dir_all, so a refused call
  // leaves no directory or file behind.
  const std::string tags = tag_list(given_tags);
  const fs::path path = memory_path(scope);
  create_dir_all(path.parent_path());
  const std::string tag_line = tags.empty() ? "" : "\n_tags: " + tags + "_";
  // With tags "a, b" the block is a blank line, "## " and the time, "_tags: a, b_", a blank line
  // and the note. The leading line feeds set it apart from whatever the file ends with.
  const std::string block = "\n\n## " + now_utc_seconds() + tag_line + "\n\n" + std::string(note) + "\n";
  // Created first, then opened without O_CREAT: the append itself never makes a file.
  if (!has_metadata(path)) io::append_to_file(path, "", {.create = true});
  io::append_to_file(path, block);
  return "appended " + std::to_string(text.size()) + " chars to " + shown(path);
}

std::string vimo_memory_search(const json::Value& arguments) {
  const std::string query = required_string(arguments, "query", "vimo_memory_search");
  // Lowered once here, while each line is lowered as it is tested, so both sides fold case by the
  // same rule.
  const std::string needle = text::unicode_lower(query);
  const std::string scope = optional_string(arguments, "scope", "vimo_memory_search").value_or("all");
  std::string out;
  size_t hits = 0;
  for (const auto& file : search_files(scope)) {
    if (!has_metadata(file)) continue;
    std::string content;
    try {
      content = read_utf8_file(file);
    } catch (const Error&) {
      // A file that cannot be read or is not UTF-8 is passed over, so that one bad note does not
      // cost the hits in the others.
      continue;
    }
    size_t number = 0;
    for (size_t start = 0; start <= content.size() && hits < kMaxHits; ++number) {
      const size_t lf = content.find('\n', start);
      const size_t end = lf == std::string::npos ? content.size() : lf;
      const std::string_view line = std::string_view(content).substr(start, end - start);
      if (text::unicode_lower(line).find(needle) != std::string::npos) {
        // The line feed goes before each hit but the first, so the answer does not end with one.
        if (hits++ > 0) out += '\n';
        out += shown(file) + ":" + std::to_string(number + 1) + ": " + std::string(text::trim(line));
      }
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
    // The inner loop's condition stops only the current file; this keeps the remaining ones from
    // being read once the limit is reached.
    if (hits >= kMaxHits) break;
  }
  if (hits == 0) return "no matches for \"" + query + "\"";
  return out;
}


extern const ToolRow vimo_memory_read_row{
    "vimo_memory_read", "Read the whole markdown memory file for a scope (user | project). Defaults to project.",
    [] { return schema::object({{"scope", schema::string_arg()}}); }, vimo_memory_read,
    // Notes are appended: a file too long for one answer keeps its newest notes.
    [](const json::Value&) { return true; }};

extern const ToolRow vimo_memory_append_row{
    "vimo_memory_append", "Append a dated + optionally tagged block to a scoped markdown memory file.",
    [] {
      json::Value tags = schema::typed("array");
      tags["items"] = schema::typed("string");
      return schema::object({{"scope", schema::string_arg()}, {"tags", tags}, {"text", schema::string_arg()}},
                            {"text"});
    },
    vimo_memory_append};

extern const ToolRow vimo_memory_search_row{
    "vimo_memory_search", "Grep (case-insensitive) across memory files. Scope: user | project | all (default).",
    [] { return schema::object({{"query", schema::string_arg()}, {"scope", schema::string_arg()}}, {"query"}); },
    vimo_memory_search};

}  // namespace vimo::mcp::tools
