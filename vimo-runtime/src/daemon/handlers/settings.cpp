// Settings of the terminal UI: one opaque JSON value kept in the store's meta table.
#include "handlers.hpp"
#include "vimo/json.hpp"

namespace vimo::runtime::daemon::handlers {

namespace {
constexpr std::string_view kSettingsKey = "tui_settings";
}

json::Value settings_get(const Request& req) {
  const auto stored = req.state.with_db([](db::RuntimeDb& db) { return db.meta(kSettingsKey); });
  json::Value settings = nullptr;
  if (stored) {
    try {
      settings = json::parse(*stored);
    } catch (const json::ParseError&) {
      // Text that another program left behind and that does not parse reads as no settings.
    }
  }
  return {{"settings", std::move(settings)}};
}

asio::awaitable<json::Value> settings_set(Request req) {
  json::Value settings = nullptr;
  if (req.payload.is_object()) {
    if (const auto it = req.payload.find("settings"); it != req.payload.end()) settings = *it;
  }
  const std::string text = json::compact(settings);
  co_await req.state.write([&](db::RuntimeDb& db) { db.set_meta(kSettingsKey, text); });
  const json::Value from_tui{{"source", "tui"}};
  co_await req.state.append_event("settings.updated", std::nullopt, "TUI settings updated", from_tui);
  co_return json::Value{{"settings", std::move(settings)}};
}

}  // namespace vimo::runtime::daemon::handlers
