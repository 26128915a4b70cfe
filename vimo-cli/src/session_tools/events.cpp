/*
 * Lists recent events from the daemon, filters them on this side and prints them, then in follow
 * mode goes on with the live stream. The same filter is applied to the listing and to each
 * streamed batch. A plain listing is printed as one document, a followed one event by event, so
 * that streamed events can be appended in the same form.
 */
#include "session_tools/events.hpp"

#include <algorithm>

#include "session_tools/event_filter.hpp"
#include "session_tools/event_stream.hpp"
#include "session_tools/tool_frame.hpp"

namespace vimo::cli::session_tools {

namespace output = cli::output;
using output::OutputMode;

namespace {

constexpr uint64_t kMaxListed = 500;

int events(const cli::Matches& args) {
  const OutputMode mode = output::mode_from_flags(args.flag("toon"), args.flag("human"));
  const auto client = reach_daemon(args.value("profile"));
  const std::string filter = args.value("filter").value_or("*");
  // The grammar's default of 80 makes the dereference valid; a tail of 900 is cut to 500. The
  // limit is applied before the filter, so fewer events than asked for may be printed.
  const uint64_t limit = std::min(*args.count("tail"), kMaxListed);
  const auto response = client.call("events.list", json::Value{{"limit", limit}});
  const json::Value data = reply_data(response, json::Value{{"events", json::Value::array()}});
  std::vector<json::Value> listed = filter_events(json::array_member(data, "events"), filter);
  if (args.flag("follow")) {
    for (const json::Value& event : listed) print_event(event, mode);
    // Does not return, so the code below runs only without --follow and may move `listed` away.
    follow_event_stream(client, largest_event_id(listed), filter, mode);
  }
  json::Value list(std::move(listed));
  // Toon takes the bare array; the JSON modes get it back under `events`, the shape the reply had.
  if (mode == OutputMode::Toon) {
    output::print_json(list, mode);
  } else {
    output::print_json(json::Value{{"events", std::move(list)}}, mode);
  }
  return 0;
}

}  // namespace

cli::Command events_grammar() {
  cli::Command command("vimo-events");
  command.about("Read or follow events from the active Vimo CLI runtime profile.");
  command.option("profile", "PROFILE");
  command.flag("human");
  command.flag("toon");
  command.flag("follow");
  command.option("tail", "TAIL").count().default_value("80");
  command.positional("filter", "FILTER");
  return command;
}

std::string event_line(const json::Value& event, OutputMode mode) {
  if (mode != OutputMode::Toon) return output::json_text(event, mode);
  std::string line = std::to_string(event_id(event).value_or(0));
  // A missing text still adds its tab, so the columns keep their places: an event with only id 7
  // and a message has two empty columns between them.
  for (const char* key : {"kind", "subject_id", "message"}) {
    line += '\t';
    line += output::toon_value(event_text(event, key));
  }
  line += '\n';
  return line;
}

void print_event(const json::Value& event, OutputMode mode) { output::write_stdout(event_line(event, mode)); }

void follow_event_stream(const runtime::client::RuntimeClient& client, int64_t cursor, std::string_view filter,
                         OutputMode mode) {
  // Capturing by reference works because the reader runs the callback only during this call.
  // `filter` is a view, so its text must outlive the stream, as the local string in events() does.
  read_event_stream(connect_event_stream(client.paths()), cursor, [&](const json::Value& events) {
    for (const json::Value& event : filter_events(&events, filter)) print_event(event, mode);
  });
}

int events_main(int argc, const char* const* argv) { return run_tool(events_grammar(), argc, argv, events); }

}  // namespace vimo::cli::session_tools
