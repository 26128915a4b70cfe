// Session kinds, the engine check and the decoding of "session.spawn" payloads.
#include <fmt/format.h>

#include <array>

#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/spawn.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::spawn {

namespace {

// kind_from_wire searches this list, so a kind missing here cannot be decoded even if wire_name
// knows it.
constexpr std::array<SessionKind, 3> kKinds = {SessionKind::Raw, SessionKind::Shell, SessionKind::Codex};

// Compares exactly, so "Shell" is not found; callers that accept other spellings must lower and
// trim first.
std::optional<SessionKind> kind_from_wire(std::string_view name) {
  for (SessionKind kind : kKinds)
    if (wire_name(kind) == name) return kind;
  return std::nullopt;
}

// The decoder's own wording for a JSON value in "invalid type" messages.
std::string describe(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    // Signed and unsigned numbers share one wording, so 5 reads as integer `5` either way.
    case json::Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::Value::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::Value::value_t::string: return "string " + text::quoted(v.get<std::string>());
    case json::Value::value_t::array: return "sequence";
    default: return "map";
  }
}

SessionKind known_kind(json::Reader& r, std::string_view name) {
  if (auto kind = kind_from_wire(name)) return *kind;
  // Nothing is returned after this call: it has to leave by throwing.
  r.fail_here(fmt::format("unknown variant `{}`, expected one of `raw`, `shell`, `codex`", name));
}

// A unit variant: its wire name as a string, or a one-key object {"<name>": null}.
SessionKind read_kind(json::Reader& r) {
  // Looks at the next character without consuming it, so the string or map reader still sees the
  // whole value.
  const int next = r.peek_ws();
  if (next == '"') {
    const std::string name = r.string();
    return known_kind(r, name);
  }
  if (next != '{') r.invalid_type("string or map");
  size_t entries = 0;
  std::string name;
  json::Value content;
  r.map("string or map", [&](const std::string& key) {
    if (++entries == 1) {
      name = key;
      // Kept and not judged yet, because the number of keys and the name are checked first.
      // {"shell":null} gives Shell, while {"shell":1} fails with: invalid type: integer `1`,
      // expected unit.
      content = r.value();
    } else {
      // Further entries are read past so that the object is consumed and the count is right when
      // it is reported.
      r.skip();
    }
  });
  if (entries != 1) r.fail_here("invalid value: map, expected map with a single key");
  const SessionKind kind = known_kind(r, name);
  if (!content.is_null()) r.fail_here("invalid type: " + describe(content) + ", expected unit");
  return kind;
}

// A null leaves the field unset, which differs from an empty string: plan_title, for one, takes an
// empty title as given.
void read_optional_text(json::Reader& r, std::optional<std::string>& out) {
  if (r.null()) return;
  out = r.string();
}

std::vector<std::string> read_texts(json::Reader& r) {
  std::vector<std::string> out;
  r.seq("a sequence", [&] { out.push_back(r.string()); });
  return out;
}

// Reads to the end of the array even when it is too long, so the message can give the true length:
// three elements report an invalid length of 3.
std::pair<std::string, std::string> read_env_pair(json::Reader& r) {
  std::pair<std::string, std::string> pair;
  size_t count = 0;
  r.seq("a tuple of size 2", [&] {
    if (count == 0) pair.first = r.string();
    else if (count == 1) pair.second = r.string();
    else r.skip();
    ++count;
  });
  if (count < 2) r.fail_here(fmt::format("invalid length {}, expected a tuple of size 2", count));
  if (count > 2) r.fail_here(fmt::format("invalid length {}, expected fewer elements in array", count));
  return pair;
}

// The environment is a list of pairs and not an object, so order and repeated names are kept as
// sent.
EnvPairs read_env(json::Reader& r) {
  EnvPairs out;
  r.seq("a sequence", [&] { out.push_back(read_env_pair(r)); });
  return out;
}

uint16_t read_u16(json::Reader& r) {
  // Read at full width and then checked, so 70000 is refused and does not wrap round to 4464.
  const uint64_t value = r.u64("u16");
  if (value > UINT16_MAX) r.fail_here(fmt::format("invalid value: integer `{}`, expected u16", value));
  return static_cast<uint16_t>(value);
}

// Every key may be left out of the object form. Positionally, the twelve fields up to `team_name`
// must be given (null for absent texts); `cols` and `rows` may be left off the end.
constexpr size_t kMinArrayFields = 12;

SpawnRequest read_spawn_request(json::Reader& r) {
  SpawnRequest q;
  // Has to be found out before decoding starts, since it decides whether the first twelve fields
  // are required.
  const bool positional = r.peek_ws() == '[';
  // The array form is matched by position, so these entries must keep their order. A new field in
  // the middle would shift all those after it for clients that send arrays.
  json::decode_record(
      r, "SpawnRequest",
      {
          {"engine", positional, [&](json::Reader& f) { q.engine = read_kind(f); }},
          {"prompt", positional, [&](json::Reader& f) { read_optional_text(f, q.prompt); }},
          {"command", positional, [&](json::Reader& f) { read_optional_text(f, q.command); }},
          {"args", positional, [&](json::Reader& f) { q.args = read_texts(f); }},
          {"title", positional, [&](json::Reader& f) { read_optional_text(f, q.title); }},
          {"cwd", positional, [&](json::Reader& f) { read_optional_text(f, q.cwd); }},
          {"project_id", positional, [&](json::Reader& f) { read_optional_text(f, q.project_id); }},
          {"project_root", positional, [&](json::Reader& f) { read_optional_text(f, q.project_root); }},
          {"env", positional, [&](json::Reader& f) { q.env = read_env(f); }},
          {"flags", positional, [&](json::Reader& f) { q.flags = read_texts(f); }},
          {"agent_name", positional, [&](json::Reader& f) { read_optional_text(f, q.agent_name); }},
          {"team_name", positional, [&](json::Reader& f) { read_optional_text(f, q.team_name); }},
          {"cols", false, [&](json::Reader& f) { q.cols = read_u16(f); }},
          {"rows", false, [&](json::Reader& f) { q.rows = read_u16(f); }},
      },
      kMinArrayFields);
  return q;
}

}  // namespace

// These names are what requests carry, and kind_from_wire reads them back through this same
// function, so changing one changes what is accepted. The error text in known_kind repeats them by
// hand and must be kept in step.
std::string_view wire_name(SessionKind kind) {
  switch (kind) {
    case SessionKind::Raw: return "raw";
    case SessionKind::Shell: return "shell";
    case SessionKind::Codex: return "codex";
  }
  // Reached only by a value outside the three enumerators.
  return "shell";
}

std::string_view display_name(SessionKind kind) {
  switch (kind) {
    case SessionKind::Raw: return "Raw";
    case SessionKind::Shell: return "Shell";
    case SessionKind::Codex: return "Codex";
  }
  return "Shell";
}

// Derived from the display name, not the wire name; the two agree for the present kinds, and a
// display name with a space or another spelling would part them.
std::string engine_text(SessionKind kind) { return text::ascii_lower(display_name(kind)); }

// Parse errors become Error with the same text, so callers have one type to catch for a bad
// payload.
SpawnRequest decode_spawn_request(const json::Value& payload) {
  try {
    return json::decode_value(payload, read_spawn_request);
  } catch (const json::ParseError& e) {
    throw Error(e.text());
  }
}

// Gives clearer messages than the decoder for an engine name that is not known. It only looks: the
// payload is not changed, and anything other than an object with a string engine passes, leaving
// the decoder to judge it.
void check_engine(const json::Value& payload) {
  if (!payload.is_object()) return;
  const auto it = payload.find("engine");
  if (it == payload.end() || !it->is_string()) return;
  const std::string& sent = it->get_ref<const std::string&>();
  // Case and outer white space are ignored here, so " Codex " passes as codex.
  const std::string name = text::ascii_lower(text::trim(sent));
  if (kind_from_wire(name)) return;
  // These two names get their own message, which quotes the text as sent; the general one below
  // quotes it trimmed and in lower case.
  if (name == "claude" || name == "cowork")
    throw Error(fmt::format("unsupported AI provider {}; terminal Frelo supports codex", text::quoted(sent)));
  throw Error(fmt::format("unknown session kind {}; expected codex, shell, or raw", text::quoted(name)));
}

}  // namespace vimo::runtime::spawn
