/*
 * Reads a Screen back for assertions: rows come from the same row_text() the tools print with,
 * while titles and bells are picked from the events that feed() has the performer collect.
 */
#include "vt_harness.hpp"

#include "tools/screen_text.hpp"

namespace vimo::core::test_support {

std::string Screen::line(uint16_t row) const { return tools::row_text(grid, row); }

std::string Screen::text() const {
  std::string out;
  for (uint16_t r = 0; r < grid.rows; ++r) {
    // The bar goes before each row but the first, so three blank rows give "||".
    if (r) out += "|";
    out += line(r);
  }
  return out;
}

std::vector<std::string> Screen::titles() const {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.kind == performer::PerformerEvent::Kind::Title) out.push_back(e.text);
  }
  return out;
}

size_t Screen::bells() const {
  size_t n = 0;
  for (const auto& e : events) n += e.kind == performer::PerformerEvent::Kind::Bell;
  return n;
}

}  // namespace vimo::core::test_support
