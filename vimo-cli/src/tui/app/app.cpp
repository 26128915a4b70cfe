#include "vimo/tui/app/app.hpp"

namespace vimo::cli::tui {

namespace {
constexpr std::string_view kLabels[kPageCount] = {"Work", "Board", "Mux", "Events", "Use", "Projects", "Settings"};
}

std::string_view page_label(Page page) { return kLabels[static_cast<size_t>(page)]; }

Page page_at(size_t index) { return static_cast<Page>(index % kPageCount); }

}  // namespace vimo::cli::tui
