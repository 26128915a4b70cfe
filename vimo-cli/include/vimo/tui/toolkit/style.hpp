#pragma once
// Colours and styles of the console: the terminal's 16-colour palette plus bold.
#include <cstdint>
#include <optional>

namespace vimo::cli::tui::toolkit {

// The palette index is the enumerator's value; Reset is the terminal's own default.
enum class Color : uint8_t {
  Black = 0, Red = 1, Green = 2, Yellow = 3, Blue = 4, Magenta = 5, Cyan = 6, Gray = 7,
  DarkGray = 8, LightRed = 9, LightGreen = 10, LightYellow = 11, LightBlue = 12,
  LightMagenta = 13, LightCyan = 14, White = 15,
  Reset = 255,
};

// What a style leaves unset is taken from the style under it (in the end the terminal's default).
struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  bool bold = false;

  static Style fg_of(Color c) { return Style{c, std::nullopt, false}; }
  Style& with_fg(Color c) { fg = c; return *this; }
  Style& with_bg(Color c) { bg = c; return *this; }
  Style& with_bold() { bold = true; return *this; }

  // This style with `top` laid over it: the colours `top` sets win, bold adds up.
  Style patch(const Style& top) const {
    Style s = *this;
    if (top.fg) s.fg = top.fg;
    if (top.bg) s.bg = top.bg;
    s.bold = s.bold || top.bold;
    return s;
  }
  bool operator==(const Style&) const = default;
};

}  // namespace vimo::cli::tui::toolkit
