// vt_screen [--cols N] [--rows N] [--chunk BYTES] [--cell R,C]...
// Feeds stdin through the parser and a grid in chunks, then prints the screen lines,
// the cursor and the requested cells.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tools/screen_text.hpp"
#include "vimo/core/parser.hpp"
#include "vimo/core/performer.hpp"

using namespace vimo::core;

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "vt_screen: %s\nusage: vt_screen [--cols N] [--rows N] [--chunk BYTES] [--cell R,C]...\n", why);
  return 2;
}

// Pads to four digits but does not cut longer values: 0x63 gives "0063" and 0x1F525 gives "1F525".
std::string hex4(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X", value);
  return buf;
}

std::string read_all_stdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, size_t(n));
    } else if (n == 0 || errno != EINTR) {
      // Ends at the end of input or on a real error, keeping what was read so far; an interrupted
      // read is tried again.
      break;
    }
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long cols = 80, rows = 24, chunk = 8192;
  std::vector<std::pair<unsigned long, unsigned long>> cells;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--cols" || arg == "--rows" || arg == "--chunk") {
      auto n = tools::parse_number(value, arg == "--chunk" ? 1UL << 30 : 65535);
      // A missing value arrives as null, which parse_number turns into nullopt, so it is reported
      // here too. Zero is refused for the chunk as well, as the feeding loop would never advance
      // with it.
      if (!n || *n == 0) return usage(("bad value for " + arg).c_str());
      (arg == "--cols" ? cols : arg == "--rows" ? rows : chunk) = *n;
      ++i;
    } else if (arg == "--cell") {
      std::string v = value ? value : "";
      size_t comma = v.find(',');
      auto r = tools::parse_number(v.substr(0, comma).c_str(), 65535);
      // Without a comma the column is nullopt and the argument is refused. "3,4,5" fails too,
      // since "4,5" is not a whole number.
      auto c = comma == std::string::npos ? std::nullopt : tools::parse_number(v.substr(comma + 1).c_str(), 65535);
      if (!r || !c) return usage("bad value for --cell");
      // Only the number format is checked here; whether the cell lies in the grid is decided when
      // it is printed.
      cells.emplace_back(*r, *c);
      ++i;
    } else {
      return usage(("unknown argument " + arg).c_str());
    }
  }

  grid::Grid grid{uint16_t(cols), uint16_t(rows)};
  parser::Parser parser;
  std::vector<performer::PerformerEvent> events;
  std::string input = read_all_stdin();
  // The parser and grid outlive the loop, so a sequence cut between two chunks is completed by the
  // next one. substr shortens the last piece: 10 bytes in chunks of 4 go in as 4, 4 and 2.
  for (size_t pos = 0; pos < input.size(); pos += chunk) {
    performer::GridPerformer performer(grid, events);
    parser.advance(performer, std::string_view(input).substr(pos, chunk));
  }

  for (uint16_t r = 0; r < grid.rows; ++r) std::printf("%s\n", tools::row_text(grid, r).c_str());
  // Row first, then column, both from 0, in the same order as --cell takes them.
  std::printf("cursor=%u,%u\n", unsigned(grid.cursor_row), unsigned(grid.cursor_col));
  int status = 0;
  for (auto [r, c] : cells) {
    // A cell outside the grid sets the exit status to 1 but does not stop the cells after it from
    // being printed.
    if (r >= grid.rows || c >= grid.cols) {
      std::fflush(stdout);  // keeps the report in order when both streams go to one place
      std::fprintf(stderr, "Error: cell %lu,%lu outside the grid\n", r, c);
      status = 1;
      continue;
    }
    const grid::Cell& cell = grid.cell(uint16_t(r), uint16_t(c));
    // A cluster shows its characters, U+0071+0301, rather than its number in the table.
    std::string chars;
    if (cell.ch & grid::CLUSTER) {
      // The first character gets "U+" and the later ones only "+", which joins them into one word.
      for (char32_t k : grid.cluster_chars(cell.ch)) chars += (chars.empty() ? "U+" : "+") + hex4(uint32_t(k));
    } else {
      chars = "U+" + hex4(cell.ch);
    }
    std::printf("ch=%s fg=0x%08X bg=0x%08X attrs=0x%02X\n", chars.c_str(), cell.fg, cell.bg, cell.attrs);
  }
  return status;
}
