#include "vimo/tui/toolkit/terminal.hpp"

#include <fmt/format.h>

#include "vimo/text.hpp"
#include "vimo/tui/toolkit/text.hpp"

namespace vimo::cli::tui::toolkit {

std::vector<CellUpdate> diff(const Buffer& prev, const Buffer& next) {
  std::vector<CellUpdate> out;
  const Rect a = next.area();
  const auto& pc = prev.cells();
  const auto& nc = next.cells();
  if (pc.size() != nc.size()) return out;
  // Cells still to step over behind a wide character just listed, and cells to list anyway
  // because a wide character that used to cover them changed.
  size_t skip = 0, invalidated = 0;
  for (size_t i = 0; i < nc.size(); ++i) {
    const Cell& n = nc[i];
    const Cell& p = pc[i];
    if ((n != p || invalidated > 0) && skip == 0 && !n.symbol.empty()) {
      out.push_back(CellUpdate{uint16_t(a.x + i % a.width), uint16_t(a.y + i / a.width), &n});
    }
    const size_t nw = size_t(symbol_width(n.symbol));
    const size_t pw = size_t(symbol_width(p.symbol));
    skip = nw > 1 ? nw - 1 : (skip > 0 ? skip - 1 : 0);
    const size_t affected = std::max(nw, pw);
    invalidated = std::max(affected, invalidated);
    if (invalidated > 0) --invalidated;
  }
  return out;
}

namespace {

void sgr_color(std::string& out, Color c, bool background) {
  if (c == Color::Reset) {
    out += background ? "49" : "39";
    return;
  }
  const int i = static_cast<int>(c);
  const int base = i < 8 ? (background ? 40 : 30) : (background ? 100 : 90);
  out += fmt::format("{}", base + (i & 7));
}

bool several_code_points(std::string_view symbol) {
  size_t i = 0;
  text::next_char(symbol, i);
  return i < symbol.size();
}

}  // namespace

std::string encode(const std::vector<CellUpdate>& updates) {
  std::string out;
  int cx = -1, cy = -1;
  Color fg = Color::Reset, bg = Color::Reset;
  bool bold = false;
  for (const CellUpdate& u : updates) {
    if (u.y != cy || u.x != cx) out += fmt::format("\x1b[{};{}H", u.y + 1, u.x + 1);
    const Cell& c = *u.cell;
    if (c.fg != fg || c.bg != bg || c.bold != bold) {
      std::string params;
      if (bold && !c.bold) {
        // 22 would also end faint text; a full reset is the plain way back.
        params = "0";
        fg = bg = Color::Reset;
        bold = false;
      }
      auto add = [&](auto f) {
        if (!params.empty()) params += ';';
        f();
      };
      if (c.bold && !bold) add([&] { params += '1'; });
      if (c.fg != fg) add([&] { sgr_color(params, c.fg, false); });
      if (c.bg != bg) add([&] { sgr_color(params, c.bg, true); });
      out += "\x1b[" + params + "m";
      fg = c.fg;
      bg = c.bg;
      bold = c.bold;
    }
    out += c.symbol;
    cy = u.y;
    cx = u.x + symbol_width(c.symbol);
    // Terminals disagree on the width of a cluster of several code points (joined emoji,
    // variation selectors, flags): the next cell is placed explicitly, so no terminal's view of
    // that width moves the rest of the row.
    if (several_code_points(c.symbol)) cx = -1;
  }
  if (fg != Color::Reset || bg != Color::Reset || bold) out += "\x1b[0m";
  return out;
}

Terminal::Terminal(Backend& backend) : backend_(backend), size_(backend.size()) {
  const Rect area{0, 0, size_.width, size_.height};
  buffers_[0].resize(area);
  buffers_[1].resize(area);
}

size_t Terminal::draw(const std::function<void(Frame&)>& draw) {
  out_.clear();
  if (backend_.behind()) {
    backend_.flush();
    if (backend_.behind()) return 0;
  }
  const Size now = backend_.size();
  if (now != size_) {
    size_ = now;
    const Rect area{0, 0, now.width, now.height};
    buffers_[0].resize(area);
    buffers_[1].resize(area);
    out_ += "\x1b[0m\x1b[2J";
  }
  Buffer& next = buffers_[current_];
  next.reset();
  Frame frame(next);
  draw(frame);
  out_ += encode(diff(buffers_[current_ ^ 1], next));
  if (!cursor_hidden_) {
    out_ += "\x1b[?25l";
    cursor_hidden_ = true;
  }
  if (!out_.empty()) {
    backend_.write(out_);
    backend_.flush();
  }
  current_ ^= 1;
  return out_.size();
}

}  // namespace vimo::cli::tui::toolkit
