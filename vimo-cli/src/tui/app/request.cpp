#include "vimo/tui/app/request.hpp"

namespace vimo::cli::tui::app {

using runtime::client::RuntimeClientError;

runtime::protocol::Deadline request_deadline(std::chrono::milliseconds within) {
  return {Clock::now() + within, &g_stop_signal};
}

json::Value call_data(const TuiApp& app, std::string_view kind, json::Value payload,
                      const runtime::protocol::Deadline& deadline) {
  try {
    auto reply = app.client.call(kind, std::move(payload), deadline);
    return reply.data ? std::move(*reply.data) : json::Value();
  } catch (const RuntimeClientError& e) {
    if (e.kind() == RuntimeClientError::Kind::Io && e.io_kind() == runtime::protocol::IoKind::TimedOut)
      throw NotAnswering();
    throw;
  }
}

}  // namespace vimo::cli::tui::app
