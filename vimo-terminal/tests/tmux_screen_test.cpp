// The screen model held against tmux: every stream of the table, and every recorded program
// output under data/recorded, and every case of what becomes a cell, is replayed at 120x36
// through a grid and through a tmux pane, and the visible screens are compared line by line,
// with the cursor, which shows the widths the text alone does not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vimo/testing/eventually.hpp"
#include "vimo/testing/process.hpp"
#include "vimo/testing/scoped_env.hpp"
#include "vimo/text.hpp"
#include "cell_cases.hpp"
#include "vt_harness.hpp"

namespace fs = std::filesystem;
using vimo::core::test_support::Screen;

namespace {

// The table's byte strings and expected lines are written for this size: columns 118 to 120, row
// 36 and X120 all rest on it. Another value here means rewriting those entries too.
constexpr uint16_t kCols = 120;
constexpr uint16_t kRows = 36;

// One replayed stream, in one of three kinds. With tmux_wrong empty the grid must match tmux in
// text and cursor, and expected is not looked at. With both set the grid must match expected and
// tmux must not. With tmux_wrong alone the comparison is skipped.
struct Stream {
  std::string name;
  std::string bytes;
  // Where tmux shows something else and the grid is right: why, and the screen's lines
  // from the top (the rest blank; none when the cell cases' own test holds the exact text).
  std::string tmux_wrong = {};
  // Trailing blank rows can be left out, as the test pads the list to kRows. Leading spaces must
  // be written out, since only trailing ones are trimmed from a row.
  std::vector<std::string> expected = {};
};

// The screen text of a capture with escapes (-e): SGR dropped, and the cells tmux marks as
// DEC line drawing (between SO and SI) shown as an attached tmux client draws them.
// The line-drawing state carries from one line to the next, as the capture gives it.
std::string drawn_text(std::string_view line, bool& line_drawing) {
  // Keyed by the single byte that stands for the drawing. A byte that is not a key, such as a
  // space or part of a UTF-8 sequence, passes through unchanged even while line drawing is on.
  static const std::map<char, std::string> drawing = {
      {'+', "→"}, {',', "←"}, {'-', "↑"}, {'.', "↓"}, {'0', "▮"}, {'`', "◆"}, {'a', "▒"}, {'b', "␉"},
      {'c', "␌"}, {'d', "␍"}, {'e', "␊"}, {'f', "°"}, {'g', "±"}, {'h', "␤"}, {'i', "␋"}, {'j', "┘"},
      {'k', "┐"}, {'l', "┌"}, {'m', "└"}, {'n', "┼"}, {'o', "⎺"}, {'p', "⎻"}, {'q', "─"}, {'r', "⎼"},
      {'s', "⎽"}, {'t', "├"}, {'u', "┤"}, {'v', "┴"}, {'w', "┬"}, {'x', "│"}, {'y', "≤"}, {'z', "≥"},
      {'{', "π"}, {'|', "≠"}, {'}', "£"}, {'~', "·"}};
  // Ends up without trailing spaces, as row_text leaves the grid's rows, so blanks at a row's end
  // cannot make the two sides differ.
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      // The inner loop stops on the sequence's final byte and the outer ++i steps over it: in "ESC
      // [ 3 1 m A" it stops on m, and A is the next character looked at. A sequence cut off by the
      // line's end just ends the line.
      i += 2;
      while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7E)) ++i;
    } else if (c == '\x0e' || c == '\x0f') {
      // SO turns the state on and SI turns it off; neither byte reaches the text.
      line_drawing = c == '\x0e';
    } else if (auto it = drawing.find(c); line_drawing && it != drawing.end()) {
      out += it->second;
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Default options but for the time limit, so a tmux command that hangs cannot hold the test up
// without end.
vimo::testing::RunOptions limit_of(std::chrono::milliseconds limit) {
  vimo::testing::RunOptions o;
  o.limit = limit;
  return o;
}

// One tmux server with a clean configuration on its own socket, no status line, 120x36.
class Tmux {
 public:
  Tmux() : dir_("vimo-tmux-screen"), socket_((dir_.path() / "tmux.sock").string()) {
    // The sleeping command keeps the first window, and with it the server, alive. Each ";" is an
    // argument of its own, which tmux reads as the end of one command and the start of the next.
    // default-size matters because no client is attached: the windows that screens() opens later
    // take their size from it, and a status line could take a row away.
    run({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(kCols), "-y", std::to_string(kRows), "-s",
         "vt", "exec sleep 100000", ";", "set", "-g", "status", "off", ";", "set", "-g", "default-size",
         std::to_string(kCols) + "x" + std::to_string(kRows)});
  }
  // The body runs before the members are destroyed, so the socket's directory still exists when
  // the command connects. Killing the server also ends the sleeping process in each window.
  ~Tmux() { run({"kill-server"}); }

  // What both sides are reduced to. tmux.screens() and grid_capture() each fill exactly kRows
  // lines and write the cursor in the same form, so the test can compare them as plain strings.
  struct Capture {
    std::vector<std::string> lines;
    std::string cursor;  // "column,row", from 0
  };

  // Every stream in a window of its own at once; each ends with a title that tells its
  // bytes have all been read, and then each screen is captured. The pane neither echoes nor
  // translates: tmux answers the queries a stream makes, and an echo would print them.
  std::vector<Capture> screens(const std::vector<std::string>& streams) {
    // windows[i] is the tmux id of the window that shows streams[i]. Later commands address
    // windows by this id, which stays the same for a window's whole life.
    std::vector<std::string> windows;
    for (size_t i = 0; i < streams.size(); ++i) {
      const fs::path file = dir_.path() / (std::to_string(i) + ".bytes");
      // The title comes after the stream's own bytes, so tmux can only show it once it has worked
      // through them. The temporary file stream closes at the end of this statement, and the file
      // is complete before cat opens it.
      std::ofstream(file, std::ios::binary) << streams[i] << "\x1b]2;" << tag(i) << "\x1b\\";
      // The order inside the shell command matters: stty must run before cat sends the first byte,
      // and sleep must follow it, since tmux closes a window when its program ends and nothing
      // would be left to capture. With output translation on, a bare LF would also return to
      // column 0: in "\nnew\nnewer" the second word has to start in column 3, below the end of the
      // first.
      std::string id = run({"new-window", "-d", "-P", "-F", "#{window_id}", "-t", "vt",
                            "stty -opost -echo; cat '" + file.string() + "'; exec sleep 100000"});
      while (!id.empty() && id.back() == '\n') id.pop_back();
      // By now the newline that ends tmux's printed answer is gone; it would otherwise become part
      // of the target name.
      windows.push_back(id);
    }
    // Each window's line: its size, then its title.
    const std::string size = std::to_string(kCols) + "x" + std::to_string(kRows);
    // Declared outside the lambda because the size check below reads the last listing the polling
    // took.
    std::string listing;
    // One listing covers all the windows, so a round of polling costs a single tmux call however
    // many streams there are. The wait is for the slowest of them.
    const bool all_read = vimo::testing::eventually([&] {
      listing = run({"list-windows", "-t", "vt", "-F", "#{pane_width}x#{pane_height} #{pane_title}"});
      for (size_t i = 0; i < streams.size(); ++i) {
        // A stream may set titles of its own; only the exact tag at the end of a line counts as
        // read.
        if (listing.find(tag(i) + "\n") == std::string::npos) return false;
      }
      return true;
    }, std::chrono::seconds(120));
    // Only an EXPECT, as ASSERT cannot be used in a function that returns a value. The captures
    // still follow, so the row comparisons show which streams were not finished.
    EXPECT_TRUE(all_read) << "tmux did not read every stream";
    for (size_t i = 0; i < streams.size(); ++i) {
      // The whole line is looked for, such as "120x36 vimo-stream-0-read". A pane of another size
      // would wrap and scroll elsewhere, and the differences would look like faults of the grid.
      EXPECT_NE(listing.find(size + " " + tag(i) + "\n"), std::string::npos) << "window of stream " << i;
    }
    std::vector<Capture> out;
    for (size_t i = 0; i < streams.size(); ++i) {
      std::vector<std::string> lines;
      // Starts off for each window but lives across its lines, because a capture may switch line
      // drawing on in one row and off in a later one.
      bool line_drawing = false;
      const std::string captured = run({"capture-pane", "-p", "-e", "-t", windows[i]});
      for (size_t start = 0; start < captured.size();) {
        size_t end = captured.find('\n', start);
        // Text after the last newline still counts as a line. start then moves beyond the end of
        // the capture, which ends the loop.
        if (end == std::string::npos) end = captured.size();
        lines.push_back(drawn_text(std::string_view(captured).substr(start, end - start), line_drawing));
        start = end + 1;
      }
      // Gives the test a line for each row index from 0 to 35, even if tmux printed fewer.
      lines.resize(kRows);
      // Column first, then row, both from 0, which is the order grid_capture() writes.
      std::string cursor = run({"display-message", "-p", "-t", windows[i], "#{cursor_x},#{cursor_y}"});
      while (!cursor.empty() && cursor.back() == '\n') cursor.pop_back();
      out.push_back({std::move(lines), std::move(cursor)});
    }
    return out;
  }

 private:
  // The number makes the tag unique within one call of screens(), and the "-read" after it keeps
  // the tag of stream 1 from matching inside that of stream 11.
  static std::string tag(size_t i) { return "vimo-stream-" + std::to_string(i) + "-read"; }

  std::string run(std::vector<std::string> args) {
    // The explicit socket keeps these commands on the test's own server and away from one the user
    // may be running.
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", socket_});
    const auto result = vimo::testing::run_program(args, vimo::testing::current_env({{"TMUX", std::nullopt}}),
                                                   limit_of(std::chrono::seconds(60)));
    // After the insert, args[3] is the first argument the caller gave, "capture-pane" for
    // instance, so the message tells which command failed. A failure is recorded and the output is
    // returned all the same.
    EXPECT_EQ(result.status, 0) << args[3] << ": " << result.err;
    return result.out;
  }

  // Must stay above socket_: members are initialised in the order they are declared, and the
  // socket's path is built from this directory.
  vimo::testing::TempDir dir_;
  std::string socket_;
};

// The grid's half of the comparison. Each stream gets a fresh Screen, so no mode, tab stop or
// saved cursor can leak from one to the next, and the bytes go in as a single chunk.
Tmux::Capture grid_capture(const std::string& bytes) {
  Screen s(kCols, kRows);
  s.feed(bytes);
  Tmux::Capture out;
  for (uint16_t r = 0; r < kRows; ++r) out.lines.push_back(s.line(r));
  out.cursor = std::to_string(s.grid.cursor_col) + "," + std::to_string(s.grid.cursor_row);
  return out;
}

// Fills a row exactly, which leaves a wrap pending: the cursor is in the last column and the next
// printed character goes to the next row. The "pending wrap" streams start from this state, so the
// length must equal kCols.
const std::string X120(120, 'x');
// Ten numbered lines to edit and scroll.
std::string lines10() {
  std::string s;
  for (int i = 1; i <= 10; ++i) s += (i > 1 ? "\r\nline " : "line ") + std::to_string(i);
  return s;
}
// Three full words of eight letters, so an erase in the middle leaves visible letters on both
// sides and on the rows above and below.
const std::string abc3 = "aaaaaaaa\r\nbbbbbbbb\r\ncccccccc";
const std::string wide = "\xe4\xb8\xad";  // a double-width character

// Literals are split after an escape wherever a hex digit follows, as in "\x1b" "DB": a hex escape
// takes all the hex digits after it, so "\x1bDB" would be read as one oversized character.
// Positions inside the escape sequences count from 1. The name is what a failure prints, so it
// should tell the entries apart.
std::vector<Stream> streams() {
  // Two expected screens worked out. "ICH on a full row" inserts 5 blanks at column 118, where
  // only 3 columns are left, so 117 x's remain and the blanks are trimmed. "REP wraps" prints z in
  // column 118 and repeats it 5 times: two fill columns 119 and 120, and three go to the next row.
  return {
      // Erasing.
      {"ED below", abc3 + "\x1b[2;3H\x1b[J"},
      {"ED 0 below", abc3 + "\x1b[2;3H\x1b[0J"},
      {"ED 1 above", abc3 + "\x1b[2;3H\x1b[1J"},
      {"ED 2 all, cursor kept", abc3 + "\x1b[2;3H\x1b[2JX"},
      {"ED 3 scrollback only", abc3 + "\x1b[2;3H\x1b[3JX"},
      {"ED below in pending wrap", X120 + "\x1b[JZ"},
      {"ED below from a prompt", "% ls\r\nfile\r\n% \x1b[J\r\n% \x1b[J"},
      {"EL right, left, all", abc3 + "\x1b[1;4H\x1b[K\x1b[2;4H\x1b[1K\x1b[3;4H\x1b[2K"},
      {"EL right in pending wrap", X120 + "\x1b[KZ"},
      {"EL left in pending wrap", X120 + "\x1b[1KZ"},
      {"EL all in pending wrap", X120 + "\x1b[2KZ"},
      {"ECH", "abcdefgh\x1b[1;3H\x1b[3X\r\nabcdefgh\x1b[2;3H\x1b[X\r\nabcdefgh\x1b[3;3H\x1b[200XZ"},
      {"ECH in pending wrap", X120 + "\x1b[5XZ"},
      {"erasing half of a wide character", wide + wide + wide + "\x1b[1;2H\x1b[X\r\n" + wide + wide + "\x1b[2;3H\x1b[1K\r\n" +
       wide + wide + "\x1b[3;2H\x1b[K",
       "erasing one half of a wide character blanks both; tmux keeps the left half when the right one is erased",
       {"  " + wide + wide, "", ""}},
      {"ICH", "abcdefgh\x1b[1;3H\x1b[2@Z\r\nabcdefgh\x1b[2;3H\x1b[@\r\nabcdefgh\x1b[3;7H\x1b[9@"},
      {"ICH past the row's end", "ab\x1b[1;2H\x1b[200@",
       "cells pushed past the row's end are lost (xterm); tmux inserts nothing when the count reaches it", {"a"}},
      {"ICH on a full row", X120 + "\x1b[1;118H\x1b[5@", "tmux keeps the cells pushed past the end of a full row",
       {std::string(117, 'x')}},
      {"ICH in pending wrap", X120 + "\x1b[@Z"},
      {"DCH", "abcdefgh\x1b[1;3H\x1b[2P\r\nabcdefgh\x1b[2;3H\x1b[P\r\nabcdefgh\x1b[3;3H\x1b[999P"},
      {"DCH in pending wrap", X120 + "\x1b[PZ"},
      {"ICH and DCH split wide characters", "a" + wide + "b" + wide + "\x1b[1;3H\x1b[P\r\na" + wide + "b\x1b[2;3H\x1b[@",
       "an edit that parts the halves of a wide character blanks both, as overwriting one does; tmux keeps the "
       "character over the cell next to it",
       {"a b" + wide, "a   b"}},
      {"IL in the region", lines10() + "\x1b[3;8r\x1b[5;4H\x1b[2LZ"},
      {"IL below the region", lines10() + "\x1b[3;8r\x1b[10;1H\x1b[2LZ",
       "outside the scroll region IL does nothing (xterm); tmux inserts down to the screen's bottom",
       {"line 1", "line 2", "line 3", "line 4", "line 5", "line 6", "line 7", "line 8", "line 9", "Zine 10"}},
      {"IL past the region's bottom", lines10() + "\x1b[3;8r\x1b[7;1H\x1b[9L"},
      {"DL in the region", lines10() + "\x1b[3;8r\x1b[5;4H\x1b[2MZ"},
      {"DL above the region", lines10() + "\x1b[3;8r\x1b[2;1H\x1b[MZ",
       "outside the scroll region DL does nothing (xterm); tmux deletes up from the screen's bottom",
       {"line 1", "Zine 2", "line 3", "line 4", "line 5", "line 6", "line 7", "line 8", "line 9", "line 10"}},
      {"DL whole screen", lines10() + "\x1b[1;1H\x1b[3M"},
      {"REP", "ab\x1b[3b\r\nq\x1b[0b\r\nxy\x1b[2b\x1b[2b"},
      {"REP after a control", "a\r\x1b[3b\r\nb\x1b[1m\x1b[3b"},
      {"REP wraps", "\x1b[1;118Hz\x1b[5b", "repeated characters are printed and wrap (xterm); tmux stops at the row's end",
       {std::string(117, ' ') + "zzz", "zzz"}},
      {"REP of a wide character", wide + "\x1b[2b", "tmux repeats only characters of one byte",
       {wide + wide + wide}},
      {"IRM", "abcdef\x1b[1;3H\x1b[4hXY\x1b[4lZ\r\n" + X120 + "\x1b[2;118H\x1b[4hAB\x1b[4l"},
      {"IRM in pending wrap", X120 + "\x1b[4hZ\x1b[4l"},
      {"IRM after a wrap", "\x1b[4h" + X120 + "yz\rQ\x1b[4l"},
      // Cursor motion and scrolling.
      {"CHA HPA VPA", "abc\x1b[10GX\x1b[5`Y\x1b[5dZ\x1b[999GE\x1b[2GF\x1b[999dG"},
      {"VPA ends a pending wrap", X120 + "\x1b[3dY", "every cursor movement ends a pending wrap; tmux keeps it across VPA",
       {X120, "", std::string(119, ' ') + "Y"}},
      {"HPR VPR", "\x1b[3;3H\x1b[5aX\x1b[3eY\x1b[999aZ", "tmux does not implement HPR and VPR",
       {"", "", "       X", "", "", "        Y" + std::string(110, ' ') + "Z"}},
      {"CNL CPL", "\x1b[5;10H\x1b[2EX\x1b[5;10H\x1b[3FY\x1b[99FZ"},
      {"CHT", "\x1b[2IX", "tmux does not implement CHT", {std::string(16, ' ') + "X"}},
      {"CHT CBT", "\x1b[2IX\r\n\x1b[1;30H\x1b[ZY\x1b[2ZW\x1b[9ZV"},
      {"SU SD in the region", lines10() + "\x1b[3;6r\x1b[2S\x1b[8;1HA\x1b[T"},
      {"SU SD whole screen", lines10() + "\x1b[2S\x1b[1T"},
      {"IND NEL RI", "\x1b[5;5HA\x1b" "DB\x1b" "EC\x1bMD\x1bME\x1bMF\x1bMG\x1bMH"},
      {"IND at the bottom scrolls", lines10() + "\x1b[36;3HA\x1b" "DB\x1b" "EC"},
      {"RI at the region's top", lines10() + "\x1b[3;6r\x1b[3;1H\x1bMX\x1bMY"},
      {"RI at the top of the screen", lines10() + "\x1b[1;1H\x1bM\x1bMtop"},
      {"DECSTBM homes", "abc\x1b[5;10rX"},
      {"DECSTBM refused", "abc\x1b[5;3rX\x1b[7;7rY"},
      {"scrolling inside DECSTBM", lines10() + "\x1b[2;4r\x1b[4;1H\nnew\nnewer\x1b[r\x1b[36;1H"},
      {"CUU CUD stop at the region", lines10() + "\x1b[3;6r\x1b[5;1H\x1b[9AX\x1b[9BY\x1b[8;1H\x1b[9AZ"},
      {"DECOM", "\x1b[5;10r\x1b[?6h\x1b[2;3HX\x1b[99;1HY\x1b[2dZ\x1b[?6l\x1b[2;3HW"},
      {"DECOM homes", "\x1b[5;10r\x1b[3;3H\x1b[?6hX\x1b[?6lY"},
      {"DECSTBM in origin mode homes to the region", "\x1b[?6h\x1b[5;10rK",
       "in origin mode home is the region's top (xterm); tmux homes to the screen's", {"", "", "", "", "K"}},
      {"DECAWM off", "\x1b[?7l" + X120 + "YZ\r\nabc\x1b[118G" + wide + "Q\x1b[120G" + wide + "R\x1b[?7h\r\nend"},
      {"DECAWM off then on", "\x1b[?7l" + X120 + "\x1b[?7hAB"},
      {"DECAWM off, a mark in the last column", "\x1b[?7l\x1b[1;119Hxe\xcc\x81",
       vimo::core::test_support::kTmuxNoWrapJoin, {std::string(118, ' ') + "xe\u0301"}},
      {"DECAWM off, a ZWJ sequence in the last columns",
       "\x1b[?7l\x1b[1;119Hx\xe2\x9d\xa4\xef\xb8\x8f\xe2\x80\x8d\xf0\x9f\x94\xa5",
       vimo::core::test_support::kTmuxNoWrapJoin, {std::string(118, ' ') + "x\u2764\ufe0f\u200d\U0001F525"}},
      {"DECAWM off, a mark after a wide character in the last columns", "\x1b[?7l\x1b[1;119H" + wide + "\xcc\x81"},
      {"CUU ends a pending wrap", "\n" + X120 + "\x1b[AY"},
      {"CUD ends a pending wrap", X120 + "\x1b[BY"},
      {"CUF ends a pending wrap", X120 + "\x1b[CY"},
      {"CUB ends a pending wrap", X120 + "\x1b[DY"},
      {"CUP ends a pending wrap", X120 + "\x1b[1;120HY"},
      {"BS ends a pending wrap", X120 + "\bY"},
      {"CR ends a pending wrap", X120 + "\rY"},
      {"LF in pending wrap", X120 + "\nY"},
      // Tabs.
      {"HT default stops", "a\tb\tc\r\n\x1b[2;115H\tX\t\tY\r\n" + X120 + "\tZ"},
      {"HTS", "\x1b[1;4H\x1bH\x1b[1;13H\x1bH\r\tA\tB\tC"},
      {"TBC 0", "\x1b[1;9H\x1b[g\r\tA\r\n\x1b[0g\tB"},
      {"TBC 3", "\x1b[3g\r\tA"},
      {"RIS resets tab stops", "\x1b[3g\x1b" "c\tX"},
      // Saves, screens and resets.
      {"DECSC DECRC", "\x1b[3;5H\x1b" "7\x1b[10;10HA\x1b" "8B\x1b" "8C"},
      {"CSI s u", "\x1b[3;5H\x1b[s\x1b[10;10HA\x1b[uB"},
      {"DECRC without DECSC", "\x1b[5;5H\x1b" "8X"},
      {"DECSC keeps origin mode", "\x1b[5;10r\x1b[?6h\x1b" "7\x1b[?6l\x1b" "8\x1b[1;1HX"},
      {"DECSC keeps a pending wrap", X120 + "\x1b" "7\x1b[5;5H\x1b" "8Z",
       "DECSC saves the wrap flag with the cursor (DEC); tmux restores onto the last column", {X120, "Z"}},
      {"47", "abc\x1b[?47hXYZ\x1b[?47lQ"},
      {"1047", "abc\x1b[?1047hXYZ\x1b[5;5H\x1b[?1047lQ"},
      {"1049", "abc\x1b[?1049h\x1b[5;5HXYZ\x1b[?1049lQ"},
      {"1049 twice", "abc\x1b[?1049hXYZ\x1b[?1049hW\x1b[?1049lQ"},
      {"1049 left without entering", "abc\x1b[?1049lQ"},
      {"1049 reset on the primary screen", "abc\x1b[?1049h\x1b[3;5HXYZ\x1b[?1049l\x1b[4;8H\x1b[?1049lQ"},
      {"47 reset after 1049 leaves the cursor", "\x1b[?1049hl\x1b[?47lZ"},
      {"1047 reset after 1049 leaves the cursor", "ab\x1b[?1049h\x1b[3;3H\x1b[?1047lQ"},
      {"1049 reset after 47 has no cursor to restore", "ab\x1b[?47h\x1b[3;3H\x1b[?1049lQ"},
      {"RIS", "abc\r\n\x1b[1mdef\x1b[5;10r\x1b" "cX\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\nY"},
      {"RIS on the alternate screen", "abc\x1b[?1049hxyz\x1b" "cQ\x1b[?1049lR"},
      {"DECSC on the alternate screen", "\x1b[2;2H\x1b" "7\x1b[?1049h\x1b[5;5H\x1b" "7\x1b[?1049l\x1b" "8X"},
      {"DECSTR ends insert mode", "abc\r\x1b[4h\x1b[!pXY", "a soft reset ends insert mode; tmux keeps it", {"XYc"}},
      {"DECSTR brings auto-wrap back", "\x1b[?7l\x1b[!p" + X120 + "Z",
       "a soft reset restores xterm's modes; tmux keeps auto-wrap (and origin mode) as they were", {X120, "Z"}},
      {"invalid UTF-8", "a\xff" "b\xe4\xb8" "c\xc3\x28", "a malformed sequence shows as U+FFFD; tmux drops it",
       {"a\uFFFD" "b\uFFFD" "c\uFFFD("}},
      {"DECALN", "abc\x1b[5;10r\x1b#8X\x1b[36;1H\nY"},
      // Character sets.
      {"DEC line drawing", "\x1b(0lqqk\r\nx  x\r\nmqqj\x1b(B lqk"},
      {"SO SI", "\x1b)0a\x0elqk\x0f" "b\x0elqk\x1b(0\x0f" + wide + "q\x1b(B_q"},
      {"DEC graphics table", "\x1b(0+,-./0123_`abcdefghijklmnopqrstuvwxyz{|}~\x1b(B"},
  };
}

std::vector<Stream> recorded() {
  std::vector<Stream> out;
  const fs::path dir = fs::path(VIMO_TERMINAL_TEST_DATA) / "recorded";
  // Without the directory the list is empty and the test runs on the other streams alone.
  if (!fs::is_directory(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".bytes") continue;
    // Binary mode and the unformatted iterator keep each byte as recorded, with line ends and
    // whitespace untouched.
    std::ifstream in(entry.path(), std::ios::binary);
    out.push_back({entry.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {})});
  }
  // A directory is listed in no fixed order. Sorting keeps the stream numbers, and so the window
  // tags and the order of failures, the same from run to run.
  std::sort(out.begin(), out.end(), [](const Stream& a, const Stream& b) { return a.name < b.name; });
  return out;
}

std::vector<Stream> cell_cases() {
  std::vector<Stream> out;
  // A null tmux_differs becomes an empty string, since std::string cannot be built from a null
  // pointer. expected stays empty, so a case with a note is skipped by the comparison and one
  // without is held to tmux.
  for (const auto& c : vimo::core::test_support::kCellCases)
    out.push_back({std::string("cell: ") + c.name, std::string(c.bytes), c.tmux_differs ? c.tmux_differs : ""});
  return out;
}

// table, bytes and tmux_screens share one index, so nothing may be sorted or dropped between
// building the table and the loop. All streams go to tmux in one call, which lets their windows
// work side by side instead of waiting for each in turn.
TEST(TmuxScreen, EveryStreamShowsWhatTmuxShows) {
  std::vector<Stream> table = streams();
  for (Stream& s : recorded()) table.push_back(std::move(s));
  for (Stream& s : cell_cases()) table.push_back(std::move(s));
  std::vector<std::string> bytes;
  for (const Stream& s : table) bytes.push_back(s.bytes);
  Tmux tmux;
  const auto tmux_screens = tmux.screens(bytes);
  // Has to be fatal, as the loop indexes both lists by i.
  ASSERT_EQ(tmux_screens.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const Stream& s = table[i];
    // Taken before the skip below, so even a stream that is not compared is still run through the
    // grid.
    const Tmux::Capture capture = grid_capture(s.bytes);
    const std::vector<std::string>& ours = capture.lines;
    // A cell case where tmux differs may differ only in a width the text does not show; its
    // own test holds its exact text and cursor.
    if (!s.tmux_wrong.empty() && s.expected.empty()) continue;
    if (!s.tmux_wrong.empty()) {
      // A copy, because the table is const here and the short list has to be padded to the 36 rows
      // of a capture.
      std::vector<std::string> expected = s.expected;
      expected.resize(kRows);
      EXPECT_EQ(ours, expected) << s.name;
      // Guards the exceptions themselves: once tmux shows the expected text, this fails and the
      // entry can go back to the plain comparison. Only the text is compared for these entries,
      // not the cursor.
      EXPECT_NE(tmux_screens[i].lines, expected) << s.name << ": tmux now agrees; the note is stale";
      continue;
    }
    for (uint16_t r = 0; r < kRows; ++r) {
      // Compared row by row so that a failure names the row. The bytes are quoted and cut to 200,
      // since a recorded program's output can be long and full of escapes.
      EXPECT_EQ(ours[r], tmux_screens[i].lines[r]) << s.name << ", row " << r << ", bytes "
                                                   << vimo::text::quoted(s.bytes.substr(0, 200));
    }
    // Catches a wrong character width that leaves the text the same but puts the cursor in another
    // column.
    EXPECT_EQ(capture.cursor, tmux_screens[i].cursor) << s.name << ", the cursor";
  }
}

}  // namespace
