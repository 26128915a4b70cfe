// Phase files are written by agents, so they are decoded strictly and read defensively.
#include "workflows/phase_files.hpp"

#include <algorithm>
#include <system_error>

#include "vimo/error.hpp"
#include "vimo/io.hpp"
#include "vimo/json.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon::workflows {

namespace fs = std::filesystem;

namespace {

// Null counts as a missing key and leaves out as it was; an empty string is kept as a value.
void read_optional_text(json::Reader& r, std::optional<std::string>& out) {
  if (r.null()) return;
  out = r.string();
}

std::string display(const fs::path& path) { return text::lossy_utf8(path.native()); }

// Listed in file-name order so that the implicit orders and the reported error do not depend
// on the file system's directory order.
std::vector<fs::path> phase_file_paths(const fs::path& phase_dir) {
  std::error_code ec;
  fs::directory_iterator it(phase_dir, ec);
  if (ec) throw Error::os(ec.value()).context("read dispatch phase dir " + display(phase_dir));
  std::vector<fs::path> paths;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    if (is_phase_file_name(name)) paths.push_back(phase_dir / name);
  }
  // A failed increment turns the iterator into the end one, so the loop may stop as if the listing
  // were complete; without this check the phases not yet listed would be dropped silently.
  if (ec) throw Error::os(ec.value());
  // Names compare byte by byte, so 10.json comes before 2.json.
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return paths;
}

RuntimeDispatchPhase read_phase_file(const fs::path& path) {
  const std::string shown = display(path);
  std::string content;
  try {
    content = io::read_file(path);
  } catch (const Error& e) {
    throw e.context("read dispatch phase " + shown);
  }
  if (!text::is_valid_utf8(content))
    throw Error("stream did not contain valid UTF-8").context("read dispatch phase " + shown);
  try {
    return decode_dispatch_phase(content);
  } catch (const json::ParseError& e) {
    throw Error(e.text()).context("parse dispatch phase " + shown);
  }
}

// 02-build.json gives 02-build. Names that are not valid UTF-8 give phase, so ids can repeat.
std::string id_from_file_name(const fs::path& path) {
  const std::string stem = path.stem().native();
  return text::is_valid_utf8(stem) ? stem : "phase";
}

}  // namespace

// Every key is marked optional, so a file may leave out its id, order or prompt;
// read_dispatch_phases then fills in the first two and refuses a blank prompt.
RuntimeDispatchPhase decode_dispatch_phase(std::string_view content) {
  return json::decode(content, [](json::Reader& r) {
    RuntimeDispatchPhase phase;
    if (r.peek_ws() == '[') r.invalid_type("struct RuntimeDispatchPhase");  // the record form only
    json::decode_record(r, "RuntimeDispatchPhase",
                        {
                            {"id", false, [&](json::Reader& f) { phase.id = f.string(); }},
                            {"order", false, [&](json::Reader& f) { phase.order = f.i64(); }},
                            {"title", false, [&](json::Reader& f) { phase.title = f.string(); }},
                            {"skill", false, [&](json::Reader& f) { read_optional_text(f, phase.skill); }},
                            {"agent", false, [&](json::Reader& f) { read_optional_text(f, phase.agent); }},
                            {"engine", false, [&](json::Reader& f) { read_optional_text(f, phase.engine); }},
                            {"prompt", false, [&](json::Reader& f) { phase.prompt = f.string(); }},
                            {"status", false, [&](json::Reader& f) { read_optional_text(f, phase.status); }},
                        },
                        0);
    return phase;
  });
}

// Case counts: plan.JSON is passed over, as is a file named just .json, which has no extension for
// std::filesystem.
bool is_phase_file_name(const fs::path& name) { return name.extension() == ".json"; }

std::vector<RuntimeDispatchPhase> read_dispatch_phases(const fs::path& phase_dir) {
  std::vector<RuntimeDispatchPhase> phases;
  for (const fs::path& path : phase_file_paths(phase_dir)) {
    RuntimeDispatchPhase phase = read_phase_file(path);
    if (text::trim(phase.id).empty()) phase.id = id_from_file_name(path);
    // Counts the files read before this one, whatever orders they gave: if a.json has order 5 and
    // b.json none, b gets 1 + 1 = 2 and is sorted ahead of a. Zero and negative orders count as
    // none.
    if (phase.order <= 0) phase.order = static_cast<int64_t>(phases.size()) + 1;
    // One blank prompt fails the whole listing, so accept_dispatch_run starts no session at all.
    if (text::trim(phase.prompt).empty()) throw Error("dispatch phase " + display(path) + " has an empty prompt");
    phases.push_back(std::move(phase));
  }
  // Equal orders fall back to the id, and equal ids to file-name order through the stable sort.
  // The first place matters: a run whose execution type is not wave keeps only that phase.
  std::stable_sort(phases.begin(), phases.end(), [](const RuntimeDispatchPhase& a, const RuntimeDispatchPhase& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.id < b.id;
  });
  return phases;
}

}  // namespace vimo::runtime::daemon::workflows
