#include "vimo/tui/app/app.hpp"

namespace vimo::cli::tui::app {

namespace {
constexpr std::string_view kLabels[kPageCount] = {"Work", "Board", "Mux", "Events", "Use", "Projects", "Settings"};
}

std::string_view page_label(Page page) { return kLabels[static_cast<size_t>(page)]; }

Page page_at(size_t index) { return static_cast<Page>(index % kPageCount); }

bool has_several_lines(std::string_view text) {
  const size_t last = text.find_last_not_of('\n');
  return last != std::string_view::npos && text.substr(0, last).find('\n') != std::string_view::npos;
}

}  // namespace vimo::cli::tui::app
