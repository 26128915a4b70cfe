// Settings of the terminal UI: one opaque JSON value kept in the store's meta table. A client
// either replaces it whole (`settings`) or names only the keys it changes (`changes`); changes
// are merged over the stored value inside the writer's one job, so two clients changing two
// keys at once both stand.
#include "handlers.hpp"
#include "reply_fit.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"

namespace vimo::runtime::daemon::handlers {

namespace {
constexpr std::string_view kSettingsKey = "tui_settings";

// The stored value, null when there is none or its text does not parse.
json::Value parsed_settings(const std::optional<std::string>& stored) {
  if (!stored) return nullptr;
  try {
    return json::parse(*stored);
  } catch (const json::ParseError&) {
    // Text that another program left behind and that does not parse reads as no settings.
    return nullptr;
  }
}

// The stored object with the changed keys taken over; a stored value that is not an object
// has no keys to keep.
json::Value merged_settings(const std::optional<std::string>& stored, const json::Value& changes) {
  json::Value merged = parsed_settings(stored);
  if (!merged.is_object()) merged = json::Value::object();
  for (auto it = changes.begin(); it != changes.end(); ++it) merged[it.key()] = *it;
  return merged;
}

// The `changes` object of a merge, none for a whole value.
std::optional<json::Value> changes_of(const json::Value& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find("changes");
  if (it == payload.end()) return std::nullopt;
  if (payload.contains("settings")) throw Error("settings.set takes either settings or changes, not both");
  if (!it->is_object()) throw Error("settings changes must be an object");
  return *it;
}
}  // namespace

json::Value settings_get(const Request& req) {
  const auto stored = req.state.with_db([](db::RuntimeDb& db) { return db.meta(kSettingsKey); });
  return {{"settings", parsed_settings(stored)}};
}

asio::awaitable<json::Value> settings_set(Request req) {
  json::Value settings = nullptr;
  if (const std::optional<json::Value> changes = changes_of(req.payload)) {
    settings = co_await req.state.write([&](db::RuntimeDb& db) {
      json::Value merged = merged_settings(db.meta(kSettingsKey), *changes);
      check_fits_reply(merged, "settings");
      db.set_meta(kSettingsKey, json::compact(merged));
      return merged;
    });
  } else {
    if (req.payload.is_object()) {
      if (const auto it = req.payload.find("settings"); it != req.payload.end()) settings = *it;
    }
    const std::string text = json::compact(settings);
    co_await req.state.write([&](db::RuntimeDb& db) { db.set_meta(kSettingsKey, text); });
  }
  const json::Value from_tui{{"source", "tui"}};
  co_await req.state.append_event("settings.updated", std::nullopt, "TUI settings updated", from_tui);
  co_return json::Value{{"settings", std::move(settings)}};
}

}  // namespace vimo::runtime::daemon::handlers
