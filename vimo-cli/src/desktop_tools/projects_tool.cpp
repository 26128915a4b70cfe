// vimo-projects: lists the desktop application's projects index or resolves one name in it.
#include "desktop_tools/tools.hpp"
#include "vimo/cli/failure.hpp"
#include "vimo/cli/output.hpp"
#include "vimo/cli/projects_index.hpp"

namespace vimo::cli::desktop_tools {

namespace {

// Both subcommands build their output here, so what resolve prints has the same shape as one
// element of the list.
json::Value project_object(const disk::ProjectIndexEntry& entry) {
  return {{"id", entry.id}, {"name", entry.name}, {"rootPath", entry.root_path}, {"createdAt", entry.created_at}};
}

}  // namespace

Command projects_grammar() {
  Command cmd("vimo-projects");
  cmd.about("List or resolve Vimo projects.");
  cmd.flag("human").help_text("Pretty-print output for human reading").make_global();
  cmd.flag("toon")
      .help_text("QXV-style compact output (one tab-separated key/value per line), best for LLM consumption")
      .make_global();
  cmd.subcommand("list").about("List all known projects");
  // The chain changes its target midway: about describes the subcommand, while positional returns
  // the argument, so make_required and help_text apply to NAME.
  cmd.subcommand("resolve")
      .about("Resolve a project name (case-insensitive). Exits non-zero when no project matches")
      .positional("name", "NAME")
      .make_required()
      .help_text("Project name (or substring)");
  // Together with the required NAME, this is what lets projects_main dereference the subcommand
  // and its value without checks.
  cmd.subcommand_required();
  return cmd;
}

int projects_main(int argc, const char* const* argv) {
  output::start_program();
  const Command grammar = projects_grammar();
  const Outcome outcome = parse(grammar, argc, argv);
  if (const auto* exit = std::get_if<Exit>(&outcome)) return print_exit(*exit);
  const Matches& m = std::get<Matches>(outcome);
  const output::OutputMode mode = output::mode_from_flags(m.flag("toon"), m.flag("human"));
  if (m.subcommand_name() == "resolve") {
    const std::string name = *m.subcommand()->value("name");
    const auto entry = disk::resolve_project(name);
    // A name that matches nothing is reported as a failure, not printed as null, so a script can
    // tell it from a result by the exit status.
    if (!entry) return report_failure("no_match", "no project named '" + name + "'");
    output::print_json(project_object(*entry), mode);
    return 0;
  }
  // Anything other than resolve lands here, which leaves list. The explicit array makes an empty
  // index print [] and not null.
  json::Value projects = json::Value::array();
  for (const auto& entry : disk::read_projects_index()) projects.push_back(project_object(entry));
  output::print_json(projects, mode);
  return 0;
}

}  // namespace vimo::cli::desktop_tools
