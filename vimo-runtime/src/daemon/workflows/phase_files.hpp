#pragma once
// The phase files an architect writes under a dispatch run's "phases" directory: reading,
// strict decoding, the id and order fallbacks, and the spawn order.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vimo::runtime::daemon::workflows {

struct RuntimeDispatchPhase {
  std::string id;
  int64_t order = 0;
  std::string title;
  std::optional<std::string> skill;
  std::optional<std::string> agent;
  std::optional<std::string> engine;
  std::string prompt;
  std::optional<std::string> status;
};

// One JSON object and nothing but white space after it; throws json::ParseError.
RuntimeDispatchPhase decode_dispatch_phase(std::string_view content);

// Final extension exactly "json"; a name whose only dot leads it has none.
bool is_phase_file_name(const std::filesystem::path& name);

// Every phase file of the directory, in file-name order, read, decoded and given its id and
// order fallbacks, then sorted by order and id. Throws vimo::Error with the failure's message.
std::vector<RuntimeDispatchPhase> read_dispatch_phases(const std::filesystem::path& phase_dir);

}  // namespace vimo::runtime::daemon::workflows
