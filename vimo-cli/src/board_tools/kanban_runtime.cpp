// vimo-kanban's runtime back end: one request to the profile's daemon, its data printed whole.
#include <string>
#include <utility>

#include "board_tools/column_key.hpp"
#include "board_tools/kanban_command.hpp"
#include "vimo/cli/failure.hpp"
#include "vimo/runtime/client.hpp"

namespace vimo::cli::board_tools {

namespace {

struct RuntimeRequest {
  std::string kind;
  json::Value payload;
};

// The daemon uses its own field names: the card id travels as target and the column key as lane.
// Listing needs no arguments, so it sends an empty object.
RuntimeRequest runtime_request(const KanbanCommand& command) {
  if (const auto* move = std::get_if<KanbanMove>(&command)) {
    return {"kanban.move", {{"target", move->card_id}, {"lane", move->column_key}}};
  }
  if (const auto* add = std::get_if<KanbanAddColumn>(&command)) {
    // A key given by the user is sent as typed; only a missing one is derived, so the title "Ready
    // for QA" sends "ready-for-qa". The file back end sends null in that case.
    return {"kanban.add_column", {{"key", add->key ? *add->key : column_key_slug(add->title)}, {"title", add->title}}};
  }
  return {"kanban.snapshot", json::Value::object()};
}

}  // namespace

int kanban_from_runtime(const KanbanCli& cli, output::OutputMode mode) {
  json::Value data;
  try {
    const RuntimeRequest request = runtime_request(cli.command);
    const auto client = runtime::client::ensure_daemon(runtime::profile::profile_from_env(std::nullopt));
    // A reply without data becomes null here and is printed below as {}, so the output is still a
    // JSON object.
    data = client.call(request.kind, request.payload).data.value_or(nullptr);
  } catch (const vimo::Error& e) {
    return report_failure("runtime", e.message());
  }
  output::print_json(data.is_null() ? json::Value::object() : data, mode);
  return 0;
}

}  // namespace vimo::cli::board_tools
