// Project requests: add, use, list and status.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "handlers.hpp"
#include "payload.hpp"
#include "project_ref.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon::handlers {

namespace fs = std::filesystem;

namespace {

json::Value project_or_null(const std::optional<db::ProjectRecord>& project) {
  return project ? project->to_json() : json::Value(nullptr);
}

json::Value project_list_json(const std::vector<db::ProjectRecord>& projects) {
  json::Value list = json::Value::array();
  for (const auto& p : projects) list.push_back(p.to_json());
  return list;
}

// Makes sure the expanded root is a directory, creating it when asked to.
void ensure_directory(const fs::path& path, bool create) {
  // stat follows symbolic links, so a link to a directory is accepted as a root.
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode))
      throw Error("project root exists but is not a directory: " + displayed_path(path));
    return;
  }
  if (!create)
    throw Error("project root does not exist: " + displayed_path(path) +
                ". Use /project create <path> or vimo project add --create <path>.");
  std::error_code ec;
  // Missing parents are created too. The error_code overload reports failure through ec instead of
  // throwing, which lets the error below name the project root.
  fs::create_directories(path, ec);  // mode 0777 before the umask
  if (ec) throw Error::os(ec.value()).context("create project root " + displayed_path(path));
}

// realpath resolves symbolic links, "." and "..", so different spellings of one directory are
// stored as the same root. It fails for a path that does not exist, which is why project_add calls
// ensure_directory first.
fs::path canonical_root(const fs::path& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf))
    throw Error::os(errno).context("canonicalize project root " + displayed_path(path));
  return fs::path(buf);
}

// Picks the first usable name: the payload's, trimmed; then the root's last component; then the
// whole root as displayed. With a name of only spaces and the root /srv/app the result is "app";
// the root "/" has an empty last component and falls through to the last case.
std::string project_name(const json::Value& payload, const fs::path& root) {
  if (const auto name = optional_string(payload, "name")) {
    const std::string_view trimmed = text::trim(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const fs::path last = root.filename();
  const std::string& text = last.native();
  // The name is stored and sent as JSON text, so a component that is not valid UTF-8 is passed
  // over for the displayed path.
  if (!text.empty() && text != "." && text != ".." && text::is_valid_utf8(text)) return text;
  return displayed_path(root);
}

}  // namespace

asio::awaitable<json::Value> project_add(Request req) {
  const std::string root_text = required_string(req.payload, "root");
  const bool create = flag(req.payload, "create", false);
  const fs::path expanded = expand_path(root_text);
  ensure_directory(expanded, create);
  const fs::path root = canonical_root(expanded);
  // Taken from the canonical root, so a link /tmp/x that leads to /srv/app gives the name "app",
  // not "x".
  const std::string name = project_name(req.payload, root);
  const bool activate = flag(req.payload, "activate", true);

  // The project and its mark as active are stored in one write. The mark uses the id of the record
  // that upsert_project returns, since a root may already have a row.
  const db::ProjectRecord project = co_await req.state.write([&](db::RuntimeDb& db) {
    db::ProjectRecord stored = db.upsert_project(name, displayed_path(root));
    if (activate) db.set_meta("active_project_id", stored.id);
    return stored;
  });
  const json::Value added{{"project", project.to_json()}};
  co_await req.state.append_event("project.added", project.id, "project added " + project.name, added);
  // Read back rather than assumed: with activate false the active project may be another one or
  // none, and another request may have changed it while the event was being appended.
  const auto active = req.state.with_db([](db::RuntimeDb& db) { return db.active_project(); });
  co_return json::Value{{"project", project.to_json()}, {"active", project_or_null(active)}};
}

asio::awaitable<json::Value> project_use(Request req) {
  const std::string target = required_string(req.payload, "target");
  // Lookup and selection share one write, so the project found is still there when it is marked. A
  // target that matches nothing throws before set_meta and leaves the active project unchanged.
  const db::ProjectRecord project = co_await req.state.write([&](db::RuntimeDb& db) {
    auto found = db.resolve_project(target);
    if (!found) throw Error("no project matches " + text::quoted(target) + "; add it first with /project add <path>");
    db.set_meta("active_project_id", found->id);
    return *found;
  });
  const json::Value selected{{"project", project.to_json()}};
  co_await req.state.append_event("project.selected", project.id, "active project " + project.name, selected);
  co_return json::Value{{"active", project.to_json()}};
}

json::Value project_list(const Request& req) {
  return req.state.with_db([](db::RuntimeDb& db) {
    const auto active = db.active_project();
    return json::Value{{"active", project_or_null(active)}, {"projects", project_list_json(db.list_projects())}};
  });
}

// Extends the reply of project_list, so its "active" and "projects" stay the same in both
// requests; the added fields come from the daemon's paths, not from the store.
json::Value project_status(const Request& req) {
  json::Value data = project_list(req);
  const auto& paths = req.state.paths();
  data["profile"] = paths.profile;
  data["profile_root"] = displayed_path(paths.profile_root);
  data["db"] = displayed_path(paths.db);
  return data;
}

}  // namespace vimo::runtime::daemon::handlers
