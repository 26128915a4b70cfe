#pragma once
// vimod's log: a few events, written to standard output one line each, filtered by the
// directives in SPDLOG_LEVEL ("vimo_runtime=info,vimod=info" when unset or unparsable).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vimo::runtime::daemon::logging {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

// The target every daemon event carries.
inline constexpr std::string_view kTarget = "vimo_runtime::daemon";

// Comma-separated directives: "target=level" enables that level and the ones above it for
// every target that begins with `target` (the longest such target decides); a bare level does
// so for every target; a bare target name enables all its levels. An event no directive
// matches is dropped.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view directives);
  static Filter defaults();
  // From SPDLOG_LEVEL: its directives when set, valid UTF-8 and parsable, else the defaults.
  static Filter from_env();

  bool enabled(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_;
};

// Installs the logger: the filter from the environment, colour unless NO_COLOR is non-empty.
void install();

// The events.
void listening(std::string_view profile, std::string_view socket, std::string_view db);
void client_failed(std::string_view err);
void ctrl_c_failed(std::string_view err);
// An advisor stopped taking relayed reports (logged once until it takes one again).
void relay_dropped(std::string_view executioner_id, std::string_view advisor_id);

}  // namespace vimo::runtime::daemon::logging
