// Reading request payload members by the daemon's conventions.
#include <algorithm>
#include <limits>
#include <vimo/error.hpp>
#include <vimo/runtime/daemon/payload.hpp>
#include <vimo/text.hpp>

namespace vimo::runtime::daemon {

namespace {

const nlohmann::json* member(const nlohmann::json& payload, std::string_view name) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(name);
  return it == payload.end() ? nullptr : &*it;
}

}  // namespace

std::string required_string(const nlohmann::json& payload, std::string_view name) {
  if (const auto* v = member(payload, name); v && v->is_string()) {
    const std::string_view trimmed = text::trim(v->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  throw Error("missing required string field " + text::quoted(name));
}

std::optional<std::string> optional_string(const nlohmann::json& payload, std::string_view name) {
  if (const auto* v = member(payload, name); v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

uint64_t capped_count(const nlohmann::json& payload, std::string_view name, uint64_t default_value, uint64_t cap) {
  const auto* v = member(payload, name);
  if (!v) return default_value;
  // Values built in code may hold a non-negative count as a signed integer.
  if (v->is_number_unsigned()) return std::min(v->get<uint64_t>(), cap);
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return std::min(static_cast<uint64_t>(v->get<int64_t>()), cap);
  return default_value;
}

int64_t signed_integer(const nlohmann::json& payload, std::string_view name, int64_t default_value) {
  const auto* v = member(payload, name);
  if (!v) return default_value;
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : default_value;
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return default_value;
}

bool flag(const nlohmann::json& payload, std::string_view name, bool default_value) {
  if (const auto* v = member(payload, name); v && v->is_boolean()) return v->get<bool>();
  return default_value;
}

}  // namespace vimo::runtime::daemon
