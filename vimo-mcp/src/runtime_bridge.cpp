/*
 * Forwards one A2A call to the runtime daemon when a runtime profile is selected, getting a client
 * anew for each call. Nullopt means only that no profile is selected; once one is, a failure to
 * connect or to call throws an Error whose prefix tells which step failed.
 */
#include "vimo/mcp/runtime_bridge.hpp"

#include <cstdlib>
#include <string>

#include "vimo/error.hpp"
#include "vimo/runtime/client.hpp"
#include "vimo/runtime/profile.hpp"

namespace vimo::mcp {

namespace rt = vimo::runtime;

std::optional<json::Value> runtime_a2a_call(std::string_view kind, json::Value payload) {
  if (!rt::profile::runtime_profile_selected()) return std::nullopt;
  const std::string profile = rt::profile::profile_from_env(std::nullopt);
  std::optional<rt::client::RuntimeClient> client;
  try {
    client.emplace(rt::client::ensure_daemon(profile));
  } catch (const Error& e) {
    throw Error("CLI runtime A2A selected but unavailable: " + e.message());
  } catch (const std::exception& e) {
    throw Error("CLI runtime A2A selected but unavailable: " + std::string(e.what()));
  }
  rt::protocol::RuntimeResponse reply;
  try {
    reply = client->call(kind, std::move(payload));
  } catch (const Error& e) {
    throw Error("CLI runtime A2A request failed: " + e.message());
  } catch (const std::exception& e) {
    throw Error("CLI runtime A2A request failed: " + std::string(e.what()));
  }
  // A reply without data, or with null, becomes an empty object, so nullopt keeps its one meaning.
  if (!reply.data || reply.data->is_null()) return json::Value::object();
  return std::move(*reply.data);
}

}  // namespace vimo::mcp
