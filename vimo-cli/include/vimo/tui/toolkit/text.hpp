#pragma once
// Styled text: spans make lines, lines make a text.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/tui/toolkit/style.hpp"

namespace vimo::cli::tui::toolkit {

struct Span {
  std::string content;
  Style style;

  Span() = default;
  Span(std::string c) : content(std::move(c)) {}
  Span(const char* c) : content(c) {}
  Span(std::string c, Style s) : content(std::move(c)), style(s) {}
};

struct Line {
  std::vector<Span> spans;

  Line() = default;
  Line(std::string s) { spans.emplace_back(std::move(s)); }
  Line(const char* s) { spans.emplace_back(s); }
  Line(std::string s, Style st) { spans.emplace_back(std::move(s), st); }
  Line(std::initializer_list<Span> s) : spans(s) {}
  Line(std::vector<Span> s) : spans(std::move(s)) {}

  // The spans' contents one after the other.
  std::string plain() const;
  size_t width() const;
};

struct Text {
  std::vector<Line> lines;

  Text() = default;
  Text(std::vector<Line> l) : lines(std::move(l)) {}
  Text(std::initializer_list<Line> l) : lines(l) {}

  // A plain text split at its line feeds, with escape sequences removed (outside text,
  // such as a transcript, is drawn this way). A final line feed adds no line.
  static Text raw(std::string_view s, Style style = {});
};

// Removes whole escape sequences: CSI (ESC "[" ... final byte, and the 8-bit CSI), OSC up to
// BEL or ST, DCS, SOS, PM and APC strings up to ST, and two-byte ESC sequences. Everything
// else, the remaining control characters included, is kept (the cell writer drops those).
std::string strip_escape_sequences(std::string_view s);

}  // namespace vimo::cli::tui::toolkit
